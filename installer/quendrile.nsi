; The per-user installer: into the user's own programs folder, no administrator rights, a Start
; menu shortcut and an entry in the user's list of apps with its uninstaller. Nothing is
; downloaded: the last page says whether the system's web view runtime is there, with
; Microsoft's link to it when it is not (Quendrile then offers the browser instead).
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
; The runtime's client key, per machine (under the 32-bit view) and per user.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/#download-section"
; The class of Quendrile's window, for telling a running copy.
!define WINDOW_CLASS "QuendrileMainWindow"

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
!include "FileFunc.nsh"
!include "LogicLib.nsh"

; The welcome and finish pages' picture: the product's logo on white, made from the page's own.
!tempfile WIZARD_BITMAP
!system 'convert "${__FILEDIR__}/../ui/public/logo.png" -resize 120x120 -background white -flatten -gravity north -splice 0x60 -extent 164x314 -type TrueColor "BMP3:${WIZARD_BITMAP}"' = 0
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"

Var RuntimeFound
Var FinishText

!define MUI_ICON "${__FILEDIR__}/../src/host/webview2/quendrile.ico"
!define MUI_UNICON "${__FILEDIR__}/../src/host/webview2/quendrile.ico"
!define MUI_WELCOMEPAGE_TEXT "Quendrile shows what fills a drive: pick a drive or a folder, and it shows every folder and file below it as a tree sorted by size, with what you can do about them.$\r$\n$\r$\nQuendrile installs for you alone, into your own programs folder; no administrator rights are needed.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_LINK "Get the WebView2 runtime from Microsoft"
!define MUI_FINISHPAGE_LINK_LOCATION "${WEBVIEW2_PAGE}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "Quendrile will be removed from $INSTDIR, with its Start menu shortcut and, if Quendrile added it, the $\"Analyze with Quendrile$\" entry of Explorer's menu. The log folder $LOCALAPPDATA\Quendrile is kept: delete it by hand if you no longer want the logs."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Whether the WebView2 runtime is installed for the machine or for this user: its client key
; holds a version other than 0.0.0.0.
Function CheckRuntime
  StrCpy $RuntimeFound 0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $RuntimeFound 1
  ${EndIf}
  ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $RuntimeFound 1
  ${EndIf}
FunctionEnd

Function FinishPre
  Call CheckRuntime
  ${If} $RuntimeFound == 1
    StrCpy $FinishText "Quendrile is installed. Start it from the Start menu, or right-click a folder in Explorer once you have switched on its menu entry.$\r$\n$\r$\nREADME.txt in its folder says how to use it from a command prompt and where it keeps its log."
  ${Else}
    StrCpy $FinishText "Quendrile is installed. Its window needs the Microsoft Edge WebView2 runtime, which this computer does not have: until you install it, Quendrile shows its page in your browser instead.$\r$\n$\r$\nGet the runtime with the link below, then start Quendrile again."
  ${EndIf}
FunctionEnd

Function FinishShow
  ${If} $RuntimeFound == 1
    ShowWindow $mui.FinishPage.Link ${SW_HIDE}
  ${EndIf}
FunctionEnd

; A running copy holds its program files (and shows its window): replacing or removing them
; under it would fail half-way. The user closes it and retries, or gives up; a silent run gives up.
!macro WaitForNoRunningCopy UN
Function ${UN}WaitForNoRunningCopy
  ${Do}
    StrCpy $1 0
    FindWindow $0 "${WINDOW_CLASS}" ""
    ${If} $0 != 0
      StrCpy $1 1
    ${EndIf}
    ${IfThen} $1 == 0 ${|} Call ${UN}ProgramFilesInUse ${|}
    ${If} $1 == 0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quendrile is running. Close it (its window, or the browser page it shows), then choose Retry." /SD IDCANCEL IDRETRY again
    Abort
    again:
  ${Loop}
FunctionEnd

; Sets $1 to 1 when a program file in $INSTDIR cannot be opened for writing (a running program's
; file cannot).
Function ${UN}ProgramFilesInUse
  ${ForEach} $2 0 1 + 1
    ${If} $2 == 0
      StrCpy $3 "$INSTDIR\quendrile.exe"
    ${Else}
      StrCpy $3 "$INSTDIR\quendrile.com"
    ${EndIf}
    ${If} ${FileExists} "$3"
      ClearErrors
      FileOpen $4 "$3" a
      ${If} ${Errors}
        StrCpy $1 1
      ${Else}
        FileClose $4
      ${EndIf}
    ${EndIf}
  ${Next}
FunctionEnd
!macroend
!insertmacro WaitForNoRunningCopy ""
!insertmacro WaitForNoRunningCopy "un."

Function .onInit
  Call WaitForNoRunningCopy
FunctionEnd

Function un.onInit
  Call un.WaitForNoRunningCopy
FunctionEnd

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
  ; The size the apps list shows, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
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
