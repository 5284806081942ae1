// The application manifest that governs the packed application's whole process (--manifest).
#pragma once

#include <string>

// Throws PackError, naming `shown` and the first problem, unless `bytes` are UTF-8 (a byte-order
// mark allowed), well-formed XML without a document type declaration, and have an `assembly` root
// element in the namespace urn:schemas-microsoft-com:asm.v1.
void check_manifest(const std::string& bytes, const std::string& shown);
