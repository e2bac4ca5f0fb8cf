; The per-user installer: into the user's own programs folder, no administrator rights, a Start
; menu shortcut and an entry in the user's list of apps with its uninstaller. Nothing is
; downloaded: the system's web view runtime is part of Windows.
;
;   makensis -DDIST=<folder of the program> [-DVERSION=0.2.0] [-DOUTFILE=<setup.exe>] quendrile.nsi

; The program is x64 only, and so is its installer.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef DIST
  !error "DIST must name the folder that holds the program"
!endif
!ifndef VERSION
  !define VERSION "0.2.0"
!endif
!ifndef OUTFILE
  !define OUTFILE "Quendrile-${VERSION}-setup.exe"
!endif
!ifndef EXE
  !define EXE "quendrile.exe"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.morvalent.quendrile"
!define MENU_VERB "Quendrile"

!tempfile INSTALL_LIST
!tempfile UNINSTALL_LIST
!system 'sh "${__FILEDIR__}/list-files.sh" "${DIST}" "${INSTALL_LIST}" "${UNINSTALL_LIST}"' = 0

Name "Quendrile"
Caption "Quendrile ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quendrile"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quendrile ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!include "MUI2.nsh"
!define MUI_ICON "${__FILEDIR__}/../src/host/webview2/quendrile.ico"
!define MUI_UNICON "${__FILEDIR__}/../src/host/webview2/quendrile.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "Quendrile will be removed from $INSTDIR, with its Start menu shortcut and, if Quendrile added it, the $\"Analyze with Quendrile$\" entry of Explorer's menu. The log folder $LOCALAPPDATA\Quendrile is kept: delete it by hand if you no longer want the logs."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Quendrile"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  !include "${INSTALL_LIST}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Quendrile.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quendrile"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Morvalent"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${EXE}$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes one target of the Explorer menu entry, but only when it runs this installed program:
; an entry of another copy of Quendrile is that copy's to remove.
!macro RemoveMenuTarget CLASS PLACEHOLDER
  ReadRegStr $0 HKCU "Software\Classes\${CLASS}\shell\${MENU_VERB}\command" ""
  StrCmp $0 "$\"$INSTDIR\${EXE}$\" $\"${PLACEHOLDER}$\"" 0 +2
    DeleteRegKey HKCU "Software\Classes\${CLASS}\shell\${MENU_VERB}"
!macroend

Section "Uninstall"
  SetShellVarContext current
  !insertmacro RemoveMenuTarget "Directory" "%1"
  !insertmacro RemoveMenuTarget "Drive" "%1"
  !insertmacro RemoveMenuTarget "Directory\Background" "%V"

  Delete "$SMPROGRAMS\Quendrile.lnk"
  !include "${UNINSTALL_LIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The web view's profile is the program's own; the logs beside it stay.
  RMDir /r "$LOCALAPPDATA\Quendrile\WebView2"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
