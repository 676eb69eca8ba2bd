; The Windows installer, built by scripts/package windows with NSIS (makensis). The packager passes
; STAGE (the folder holding what is installed) and OUTFILE; VERSION is the project's version.
; Installs for all users into Program Files with a Start-menu entry; the uninstaller also
; removes the logon task the application may have made.
; A 64-bit installer for a 64-bit program: no file system or registry redirection to mind.
Target amd64-unicode
!include x64.nsh
!include LogicLib.nsh

Name "Nuvani"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Nuvani"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
BrandingText "Nuvani ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Nuvani"
VIAddVersionKey "FileDescription" "Nuvani installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Nuvani developers"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nuvani"
; The logon task's name, as the application creates it.
!define TASK "Nuvani"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LicenseData "${STAGE}\LICENSE.txt"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Nuvani needs 64-bit Windows 10 or 11."
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Nuvani"
  SetOutPath "$INSTDIR"
  File "${STAGE}\nuvani.exe"
  File "${STAGE}\nuvani.apk"
  File "${STAGE}\nuvani-agent-arm64-v8a"
  File "${STAGE}\nuvani-agent-armeabi-v7a"
  File "${STAGE}\nuvani-agent-x86_64"
  File "${STAGE}\LICENSE.txt"
  ; The adapter driver's library and adb come from the packager's folder when it had them; the
  ; application says which one is missing otherwise.
  !if /FileExists "${STAGE}\wintun.dll"
    File "${STAGE}\wintun.dll"
  !endif
  !if /FileExists "${STAGE}\wintun-LICENSE.txt"
    File "${STAGE}\wintun-LICENSE.txt"
  !endif
  ; adb.exe with its DLLs in "adb" beside the program, the first place the program looks.
  !if /FileExists "${STAGE}\platform-tools\adb.exe"
    SetOutPath "$INSTDIR\adb"
    File /r "${STAGE}\platform-tools\*"
    SetOutPath "$INSTDIR"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Nuvani"
  CreateShortcut "$SMPROGRAMS\Nuvani\Nuvani.lnk" "$INSTDIR\nuvani.exe" "" "$INSTDIR\nuvani.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Nuvani"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Nuvani developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nuvani.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; A task that is not there is no error; its output is of no use here.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${TASK}" /F'
  Pop $0
  Delete "$INSTDIR\nuvani.exe"
  Delete "$INSTDIR\nuvani.apk"
  Delete "$INSTDIR\nuvani-agent-arm64-v8a"
  Delete "$INSTDIR\nuvani-agent-armeabi-v7a"
  Delete "$INSTDIR\nuvani-agent-x86_64"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\wintun-LICENSE.txt"
  RMDir /r "$INSTDIR\adb"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Nuvani\Nuvani.lnk"
  RMDir "$SMPROGRAMS\Nuvani"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
