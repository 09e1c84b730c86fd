; The Windows installer of the dial client: a per-user install (no administrator rights)
; that an admin can also run silently on many PCs, and that never overwrites a PC's settings.
;
; Built by ./dev dist (and by the installer's end-to-end test) with makensis, which passes:
;   DC_VERSION         the version text (qvdialctl --version), e.g. 0.135.0-g3887706
;   DC_VERSION_DOTTED  the same as four 16-bit numbers, e.g. 0.135.0.0
;   DC_EXE DC_CTL      ZURaziRorodi.exe and qvdialctl.exe of the 32-bit build
;   DC_ROOT            the source tree (res/, src/app/deploy/ and src/app/WindowIds.h)
;   DC_OUTFILE         the installer to write
;
; Command line:
;   setup.exe /S /D=C:\Some Folder     silent; /D= comes last and is never quoted
;   setup.exe /S /AUTOSTART=1 /D=...   also starts the client at this user's logon (HKCU Run
;                                      value); /AUTOSTART=0 removes that; without the option
;                                      an upgrade leaves it as it was, a fresh install has none
;   uninstall.exe /S                   silent; keeps settings and logs
;   uninstall.exe /S /PURGE            silent; removes settings and logs too

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user
; A file that cannot be written fails the install (silent: exit code 2) instead of being
; skipped into a half-updated folder.
AllowSkipFiles off
ManifestDPIAware true

!macro DC_NEED name
  !ifndef ${name}
    !error "define ${name} with makensis -D${name}=..."
  !endif
!macroend
!insertmacro DC_NEED DC_VERSION
!insertmacro DC_NEED DC_VERSION_DOTTED
!insertmacro DC_NEED DC_EXE
!insertmacro DC_NEED DC_CTL
!insertmacro DC_NEED DC_ROOT
!insertmacro DC_NEED DC_OUTFILE

!define PRODUCT "ZURaziRorodi"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The command window's class and title and its File/Exit command, read from the header
; that the program itself is built from (src/app/WindowIds.h), so that they cannot drift.
; A line that is not found there stops the build.
!define DC_WINDOW_IDS "${DC_ROOT}/src/app/WindowIds.h"
!searchparse /file "${DC_WINDOW_IDS}" '#define DC_WINDOW_CLASS "' WINDOW_CLASS '"'
!searchparse /file "${DC_WINDOW_IDS}" '#define DC_WINDOW_TITLE "' WINDOW_TITLE '"'
!searchparse /file "${DC_WINDOW_IDS}" '#define IDM_EXIT ' CMD_EXIT ' '

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "WinMessages.nsh"

Name "${PRODUCT} ${DC_VERSION}"
OutFile "${DC_OUTFILE}"
BrandingText "${PRODUCT} ${DC_VERSION}"
; An upgrade goes where the installed copy is, unless /D= or the folder page says otherwise.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"

VIProductVersion "${DC_VERSION_DOTTED}"
VIFileVersion "${DC_VERSION_DOTTED}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${DC_VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${DC_VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${DC_VERSION} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" ""

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
; English first: the language when the PC's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString SecProgram ${LANG_ENGLISH} "Program files"
LangString SecProgram ${LANG_SIMPCHINESE} "程序文件"
LangString SecPurge ${LANG_ENGLISH} "Settings and logs"
LangString SecPurge ${LANG_SIMPCHINESE} "配置和日志"
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT} is still running in $INSTDIR. Close it and retry."
LangString StillRunning ${LANG_SIMPCHINESE} "${PRODUCT} 仍在 $INSTDIR 中运行, 请关闭后重试。"

; Asks a running client to exit (File/Exit, as "qvdialctl exit" does) and waits until its
; program file in $INSTDIR can be written: the process holds it until it has ended. Aborts
; when it cannot be freed (silent: exit code 2).
!macro DC_STOP_CLIENT un
Function ${un}StopClient
  FindWindow $0 "${WINDOW_CLASS}" "${WINDOW_TITLE}"
  ${If} $0 <> 0
    DetailPrint "Closing the running ${PRODUCT}"
    SendMessage $0 ${WM_COMMAND} ${CMD_EXIT} 0 /TIMEOUT=10000
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\${PRODUCT}.exe"
    Return
  ${EndIf}
  retry:
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $2 "$INSTDIR\${PRODUCT}.exe" a
    ${IfNot} ${Errors}
      FileClose $2
      Return
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 100
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  Abort
FunctionEnd
!macroend
!insertmacro DC_STOP_CLIENT ""
!insertmacro DC_STOP_CLIENT "un."

; A settings file in the output folder: the sample becomes the real file on a fresh install;
; over an existing one it goes beside it as <name>.sample and the PC's own file stays as it is.
!macro DC_SETTING name source
  ${If} ${FileExists} "$OUTDIR\${name}"
    File "/oname=${name}.sample" "${source}"
  ${Else}
    File "/oname=${name}" "${source}"
  ${EndIf}
!macroend

; /AUTOSTART=1 or 0 from the command line; empty: not given.
Var AutoStart

Function .onInit
  StrCpy $AutoStart ""
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART=" $1
  ${IfNot} ${Errors}
    StrCpy $AutoStart $1
  ${EndIf}
FunctionEnd

Section "$(SecProgram)" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call StopClient
  SetOverwrite on
  File "/oname=${PRODUCT}.exe" "${DC_EXE}"
  File "/oname=qvdialctl.exe" "${DC_CTL}"
  File "/oname=DEPLOY.txt" "${DC_ROOT}/src/app/deploy/DEPLOY.txt"
  !insertmacro DC_SETTING "${PRODUCT}.xml" "${DC_ROOT}/res/ZURaziRorodi.xml"
  !insertmacro DC_SETTING "${PRODUCT}Logger.config" "${DC_ROOT}/res/ZURaziRorodiLogger.config"
  SetOutPath "$INSTDIR\hwconfig"
  !insertmacro DC_SETTING "voice.conf" "${DC_ROOT}/src/app/deploy/voice.conf"
  SetOutPath "$INSTDIR"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PRODUCT}.exe" "" "$INSTDIR\${PRODUCT}.exe" 0

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${DC_VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${PRODUCT}.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  SectionGetSize ${SecMain} $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  ; Start at this user's logon: only when asked for (off by default).
  ${If} $AutoStart == "1"
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${PRODUCT}.exe"'
  ${ElseIf} $AutoStart == "0"
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
SectionEnd

Section "un.$(SecProgram)" UnSecMain
  SectionIn RO
  Call un.StopClient
  Delete "$INSTDIR\${PRODUCT}.exe"
  Delete "$INSTDIR\qvdialctl.exe"
  Delete "$INSTDIR\DEPLOY.txt"
  Delete "$INSTDIR\${PRODUCT}.xml.sample"
  Delete "$INSTDIR\${PRODUCT}Logger.config.sample"
  Delete "$INSTDIR\hwconfig\voice.conf.sample"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; Off unless chosen on the page or given as /PURGE: what the PC made its own.
Section /o "un.$(SecPurge)" UnSecPurge
  Delete "$INSTDIR\${PRODUCT}.xml"
  Delete "$INSTDIR\${PRODUCT}Logger.config"
  Delete "$INSTDIR\hwconfig\voice.conf"
  Delete "$INSTDIR\hwconfig\log.txt"
  Delete "$INSTDIR\log.txt"
  RMDir /r "$INSTDIR\log"
SectionEnd

; Folders go only when empty: files that someone else put there stay.
Section "-un.Folders"
  RMDir "$INSTDIR\hwconfig"
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecPurge}
  ${EndIf}
FunctionEnd
