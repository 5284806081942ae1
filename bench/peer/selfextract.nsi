; The peer the benchmarks compare against: a silent self-extracting launcher built with NSIS. It
; unpacks the application folder into a fresh folder under %TEMP%, runs the application through
; bench-host.exe (which loads the DLL and calls run_code), waits, deletes the folder and ends with
; the application's exit code. No CRC check at start: the launcher it is measured against verifies
; nothing either, so neither side pays for a check the other skips.
;
;   makensis -DCOMPRESSOR=lzma|zlib -DAPP_DIR=... -DHOST=.../bench-host.exe -DOUT=... selfextract.nsi
Unicode true
Target amd64-unicode
!if "${COMPRESSOR}" == "lzma"
  SetCompressor /SOLID /FINAL lzma
!else
  SetCompressor /FINAL zlib
!endif
SilentInstall silent
RequestExecutionLevel user
CRCCheck off
Name "bench"
OutFile "${OUT}"

Section
  GetTempFileName $0
  Delete $0
  StrCpy $INSTDIR $0
  SetOutPath $INSTDIR
  File /r "${APP_DIR}/*"
  File "${HOST}"
  ExecWait '"$INSTDIR\bench-host.exe" "$INSTDIR\app.dll"' $1
  SetOutPath $TEMP
  RMDir /r $INSTDIR
  SetErrorLevel $1
SectionEnd
