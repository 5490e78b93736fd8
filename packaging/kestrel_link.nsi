; Setup program of kestrel_link: installs and registers the 64-bit driver and beside it the
; 32-bit one for 32-bit hosts, optionally the virtual DAC (both bitnesses) and the command-line
; tools, and an uninstaller with its entry under installed programs. Built by the windows
; configuration (target `setup`), which passes:
;   VERSION      the project version (CMakeLists.txt)
;   DRIVER_DLL   VDAC_DLL   RENDER_EXE   ANALYSE_EXE   [CONFIG_EXE]   the files to install
;   [DRIVER_DLL_X86   VDAC_DLL_X86]  the 32-bit modules, from the windows-x86 build
;   [SETTINGS_EXE]  the settings program, with its Start-menu entry "kestrel_link settings"
;   OUTFILE      the setup program to write
;   TARGET       makensis target, amd64-unicode or x86-unicode
; Everything it writes goes to the 64-bit registry view and the 64-bit Program Files and
; System32, whether the setup program itself is built as a 32-bit or a 64-bit program; only
; the 32-bit modules are registered by the 32-bit regsvr32 (SysWOW64), which writes the
; 32-bit view that 32-bit hosts read.
; /S installs and uninstalls silently with the default choices.

Unicode true
Target ${TARGET}
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
; RunningX64 is known at compile time in a 64-bit setup program: LogicLib leaves a label unused.
!pragma warning disable 6012

!define PRODUCT "kestrel_link"
!define PUBLISHER "kestrel_link project"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kestrel_link"
!define SETTINGS_KEY "Software\ASIO\kestrel_link"
!define VDAC_SETTINGS_KEY "Software\kestrel_vdac"
!define SETTINGS_SHORTCUT "$SMPROGRAMS\kestrel_link settings.lnk"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
; The uninstaller's one choice: its description stands in the box whether or not the mouse is
; over it (short enough for the small box), the page's text says what stays, and there is no
; space figure (removing takes none).
!define UN_SETTINGS_DESCRIPTION "Also deletes your device tables, base device, diagnostics and virtual DAC settings."
!define MUI_COMPONENTSPAGE_TEXT_TOP "The driver, its files and its registration are removed. Your settings stay for a later installation unless you tick the choice below. Click Uninstall to start."
!define MUI_COMPONENTSPAGE_TEXT_DESCRIPTION_INFO "${UN_SETTINGS_DESCRIPTION}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.ComponentsShow
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Points every path and registry access of the running setup at the 64-bit side.
!macro Use64BitView
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    SetRegView 64
  ${EndIf}
!macroend

; The regsvr32 of each bitness: a module is registered by its own, as Windows requires.
!define REGSVR32_64 "$SYSDIR\regsvr32.exe"
!define REGSVR32_32 "$WINDIR\SysWOW64\regsvr32.exe"

; regsvr32 (/s, optionally /u) on a module; $0 is its exit code.
!macro Regsvr32 TOOL ARGS FILE
  ExecWait '"${TOOL}" ${ARGS} "${FILE}"' $0
  ${If} ${Errors}
    StrCpy $0 "not started"
  ${EndIf}
!macroend

; Registers a module; on failure says so, takes back what this run registered and ends the
; installation (exit code 2), whichever of the modules it was.
!macro RegisterModule TOOL FILE
  ClearErrors
  DetailPrint "Registering ${FILE}"
  !insertmacro Regsvr32 "${TOOL}" "/s" "$INSTDIR\${FILE}"
  ${If} $0 != 0
    DetailPrint "Registering ${FILE} failed (regsvr32: $0)."
    MessageBox MB_OK|MB_ICONSTOP "Registering ${FILE} failed (regsvr32: $0).$\r$\nASIO hosts will not find it. Run the setup program again as an administrator; if it fails again, please report it with this message." /SD IDOK
    Call UnregisterAll
    SetErrorLevel 2
    Abort "Registering ${FILE} failed (regsvr32: $0)."
  ${EndIf}
!macroend

!macro UnregisterModule TOOL FILE
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    DetailPrint "Unregistering ${FILE}"
    !insertmacro Regsvr32 "${TOOL}" "/u /s" "$INSTDIR\${FILE}"
  ${EndIf}
!macroend

; Every module of both bitnesses, each by its own regsvr32.
!macro UnregisterAllModules
  !insertmacro UnregisterModule "${REGSVR32_64}" "kestrel_link_x64.dll"
  !insertmacro UnregisterModule "${REGSVR32_64}" "kestrel_vdac_x64.dll"
  !insertmacro UnregisterModule "${REGSVR32_32}" "kestrel_link_x86.dll"
  !insertmacro UnregisterModule "${REGSVR32_32}" "kestrel_vdac_x86.dll"
!macroend

Function UnregisterAll
  !insertmacro UnregisterAllModules
FunctionEnd

Function .onInit
  !insertmacro Use64BitView
  SetShellVarContext all
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is a 64-bit driver and needs 64-bit Windows." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; An installation already there is upgraded in place, so there stays one entry.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Section "kestrel_link driver" SEC_DRIVER
  SectionIn RO
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=kestrel_link_x64.dll" "${DRIVER_DLL}"
!ifdef DRIVER_DLL_X86
  File "/oname=kestrel_link_x86.dll" "${DRIVER_DLL_X86}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  !insertmacro RegisterModule "${REGSVR32_64}" "kestrel_link_x64.dll"
!ifdef DRIVER_DLL_X86
  !insertmacro RegisterModule "${REGSVR32_32}" "kestrel_link_x86.dll"
!endif
!ifdef SETTINGS_EXE
  ; The control panel without a host: for every user, as the driver is.
  File "/oname=kl_settings.exe" "${SETTINGS_EXE}"
  CreateShortcut "${SETTINGS_SHORTCUT}" "$INSTDIR\kl_settings.exe" "" "$INSTDIR\kl_settings.exe" 0 \
    SW_SHOWNORMAL "" "Opens the kestrel_link control panel: base device, device table, diagnostics"
!endif
SectionEnd

Section "Virtual DSD DAC (for trying kestrel_link without hardware)" SEC_VDAC
  SetOutPath "$INSTDIR"
  File "/oname=kestrel_vdac_x64.dll" "${VDAC_DLL}"
  !insertmacro RegisterModule "${REGSVR32_64}" "kestrel_vdac_x64.dll"
!ifdef VDAC_DLL_X86
  File "/oname=kestrel_vdac_x86.dll" "${VDAC_DLL_X86}"
  !insertmacro RegisterModule "${REGSVR32_32}" "kestrel_vdac_x86.dll"
!endif
SectionEnd

Section "Command-line tools (kl_config, kl_render, kl_analyse, kl_companion)" SEC_TOOLS
  SetOutPath "$INSTDIR"
  File "/oname=kl_render.exe" "${RENDER_EXE}"
  File "/oname=kl_analyse.exe" "${ANALYSE_EXE}"
!ifdef CONFIG_EXE
  File "/oname=kl_config.exe" "${CONFIG_EXE}"
!endif
!ifdef COMPANION_EXE
  File "/oname=kl_companion.exe" "${COMPANION_EXE}"
!endif
SectionEnd

;  A fresh installation gets the steep upsampling filter; one already stored (an upgrade, or the
; user's own choice) stays. Only after the driver registered, so a failed setup sets nothing.
Section "-settings"
  ClearErrors
  ; Errors with an empty result: no value of that name (a DWORD reads as its number).
  ReadRegStr $0 HKCU "${SETTINGS_KEY}" "UpsamplingFilter"
  ${If} ${Errors}
  ${AndIf} $0 == ""
    WriteRegDWORD HKCU "${SETTINGS_KEY}" "UpsamplingFilter" 1
  ${EndIf}
SectionEnd

; Last: what an earlier installation had and this one leaves out goes; then the entry.
Section "-entry"
  ${IfNot} ${SectionIsSelected} ${SEC_VDAC}
    !insertmacro UnregisterModule "${REGSVR32_64}" "kestrel_vdac_x64.dll"
    !insertmacro UnregisterModule "${REGSVR32_32}" "kestrel_vdac_x86.dll"
    Delete "$INSTDIR\kestrel_vdac_x64.dll"
    Delete "$INSTDIR\kestrel_vdac_x86.dll"
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SEC_TOOLS}
    Delete "$INSTDIR\kl_render.exe"
    Delete "$INSTDIR\kl_config.exe"
    Delete "$INSTDIR\kl_analyse.exe"
    Delete "$INSTDIR\kl_companion.exe"
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION} (ASIO driver)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_DRIVER} "The ASIO driver: kestrel_link_x64.dll for 64-bit hosts and kestrel_link_x86.dll for 32-bit ones, with the same settings; hosts list it as kestrel_link."
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_VDAC} "kestrel_vdac, an ASIO driver that behaves like a DSD DAC and records what it receives: choose it as the device behind kestrel_link to check a setup without hardware."
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_TOOLS} "kl_config shows and changes kestrel_link's settings from a command prompt; kl_render plays a tone or a WAV file through an ASIO driver; kl_analyse measures a recording of the virtual DAC; kl_companion plays a DSD file to kestrel_link as a player's native-DSD plug-in does."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; ---------------------------------------------------------------- uninstaller

; Deletes a file that a program which just ended may still hold, trying for up to 10 s: this
; uninstaller runs from a copy of itself in the temporary folder, started by uninstall.exe,
; which may not have ended yet, and a running program cannot be deleted.
!macro DeleteHeld FILE
  StrCpy $1 0
  ${Do}
    Delete "${FILE}"
    ${IfNot} ${FileExists} "${FILE}"
    ${OrIf} $1 >= 100
      ${ExitDo}
    ${EndIf}
    Sleep 100
    IntOp $1 $1 + 1
  ${Loop}
  ${If} ${FileExists} "${FILE}"
    DetailPrint "Could not delete ${FILE}."
  ${EndIf}
!macroend

Function un.onInit
  !insertmacro Use64BitView
  SetShellVarContext all
FunctionEnd

Function un.ComponentsShow
  ShowWindow $mui.ComponentsPage.SpaceRequired ${SW_HIDE}
  ; In full colour, not greyed as a hint: it is the description of the only choice.
  EnableWindow $mui.ComponentsPage.DescriptionText 1
FunctionEnd

Section "-un.program"
  !insertmacro UnregisterAllModules
  !insertmacro DeleteHeld "$INSTDIR\kestrel_link_x64.dll"
  !insertmacro DeleteHeld "$INSTDIR\kestrel_vdac_x64.dll"
  !insertmacro DeleteHeld "$INSTDIR\kestrel_link_x86.dll"
  !insertmacro DeleteHeld "$INSTDIR\kestrel_vdac_x86.dll"
  Delete "$INSTDIR\kl_render.exe"
  Delete "$INSTDIR\kl_config.exe"
  Delete "$INSTDIR\kl_analyse.exe"
  Delete "$INSTDIR\kl_companion.exe"
  Delete "${SETTINGS_SHORTCUT}"
  !insertmacro DeleteHeld "$INSTDIR\kl_settings.exe"
  !insertmacro DeleteHeld "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked: the device tables and choices stay for a later installation.
Section /o "un.Remove my settings" SEC_UN_SETTINGS
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey HKCU "${VDAC_SETTINGS_KEY}"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_UN_SETTINGS} "${UN_SETTINGS_DESCRIPTION}"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
