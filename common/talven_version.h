// The release both sides are built from: talven-pack writes launchers only from a kit of its own
// version, which the kit's images carry in their marker.
#pragma once

#define TALVEN_VERSION "0.9.0"

// The marker in every launcher image of the kit, followed by the version and a zero byte.
#define TALVEN_KIT_MARKER "TalvenLauncherImage/"
