; The Windows installer: for the current user by default, into their own programs folder and
; without an administrator prompt; for every user of the computer on request (then it asks for
; administrator rights). scripts/build-windows.sh runs it as
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.7.6 -DMAKER_URL=https://... -DDIST=dist/windows \
;     -DUNINSTALL_LIST=build-windows/uninstall_files.nsh -DICON=assets/zorvell.ico \
;     -DOUTFILE=dist/zorvell-0.7.6-setup.exe packaging/windows/zorvell.nsi
;
; DIST is the gathered program folder; UNINSTALL_LIST deletes exactly its files and folders.
; Silent: setup.exe /S [/AllUsers] [/D=folder], uninstall.exe /S.

Unicode true
; A 64-bit installer for a 64-bit program: it also runs where only 64-bit programs do (Wine
; without its 32-bit part), and its registry and program folders are the 64-bit ones.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user ; no prompt; an install for all users starts itself again elevated

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define APP_ID "zorvell"
!define APP_NAME "Ostrika视频批量下载工具"
!define PUBLISHER "Ostrika"
!define EXE "zorvell.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "运行 ${APP_NAME}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "将删除程序文件和快捷方式。你的设置、任务列表和下载的视频都会保留。"

Var AllUsers ; 1: for every user of the computer
Var ModeGiven ; 1: /AllUsers or /CurrentUser was on the command line
Var DirGiven ; 1: /D= chose the folder
Var RadioCurrentUser
Var RadioAllUsers

Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; True when this process has administrator rights (an elevated token, not just an admin's).
!macro _IsAdmin _a _b _t _f
  !insertmacro _LOGICLIB_TEMP
  UserInfo::GetAccountType
  Pop $_LOGICLIB_TEMP
  StrCmp $_LOGICLIB_TEMP "Admin" `${_t}` `${_f}`
!macroend
!define IsAdmin `"" IsAdmin ""`

; The shell folders and the registry hive of the chosen mode, and its default folder.
!macro APPLY_MODE
  ${If} $AllUsers == 1
    SetShellVarContext all
    ${IfNot} $DirGiven == 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${APP_ID}"
    ${EndIf}
  ${Else}
    SetShellVarContext current
    ${IfNot} $DirGiven == 1
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${APP_ID}"
    ${EndIf}
  ${EndIf}
!macroend

; Starts this program again with administrator rights; false when that was refused.
!macro RUN_ELEVATED PROGRAM PARAMETERS
  ClearErrors
  ExecShell "runas" "${PROGRAM}" "${PARAMETERS}"
!macroend

Function .onInit
  StrCpy $DirGiven 0
  ${If} $INSTDIR != ""
    StrCpy $DirGiven 1
  ${EndIf}
  StrCpy $AllUsers 0
  StrCpy $ModeGiven 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
    StrCpy $ModeGiven 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CurrentUser" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 0
    StrCpy $ModeGiven 1
  ${EndIf}
  ${If} $AllUsers == 1
  ${AndIfNot} ${IsAdmin}
    ${If} ${Silent}
      SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
      Quit
    ${EndIf}
    !insertmacro RUN_ELEVATED "$EXEPATH" "/AllUsers"
    ${IfNot} ${Errors}
      Quit
    ${EndIf}
    StrCpy $AllUsers 0
    StrCpy $ModeGiven 0
  ${EndIf}
  !insertmacro APPLY_MODE
FunctionEnd

Function ModePage
  ${If} $ModeGiven == 1
    Abort ; the command line chose
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "安装方式" "选择为谁安装 ${APP_NAME}。"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 0 100% 14u "仅为我安装（推荐，不需要管理员权限）"
  Pop $RadioCurrentUser
  ${NSD_CreateRadioButton} 0 22u 100% 14u "为这台电脑的所有用户安装（需要管理员权限）"
  Pop $RadioAllUsers
  ${If} $AllUsers == 1
    ${NSD_Check} $RadioAllUsers
  ${Else}
    ${NSD_Check} $RadioCurrentUser
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $RadioAllUsers $0
  ${If} $0 == ${BST_CHECKED}
  ${AndIfNot} ${IsAdmin}
    !insertmacro RUN_ELEVATED "$EXEPATH" "/AllUsers"
    ${IfNot} ${Errors}
      Quit
    ${EndIf}
    MessageBox MB_ICONEXCLAMATION "没有得到管理员权限，无法为所有用户安装。"
    Abort
  ${EndIf}
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  !insertmacro APPLY_MODE
FunctionEnd

Section "${APP_NAME}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${DIST}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ; "Apps & features": HKCU for the current user, HKLM for all users.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "URLInfoAbout" "${MAKER_URL}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "桌面快捷方式" SecDesktop
  CreateShortcut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
SectionEnd

Function un.onInit
  ; An install for all users left its entry in HKLM; removing it needs administrator rights.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    ${IfNot} ${IsAdmin}
      ${If} ${Silent}
        SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
        Quit
      ${EndIf}
      !insertmacro RUN_ELEVATED "$INSTDIR\uninstall.exe" ""
      ${IfNot} ${Errors}
        Quit
      ${EndIf}
      MessageBox MB_ICONEXCLAMATION "没有得到管理员权限，无法卸载为所有用户安装的程序。"
      Abort
    ${EndIf}
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The program's own files, as the installer put them.
  !include "${UNINSTALL_LIST}"
  ; What "组件…" put beside the program.
  Delete "$INSTDIR\yt-dlp.exe"
  Delete "$INSTDIR\ffmpeg\bin\ffmpeg.exe"
  Delete "$INSTDIR\ffmpeg\bin\ffprobe.exe"
  RMDir "$INSTDIR\ffmpeg\bin"
  RMDir "$INSTDIR\ffmpeg"
  Delete "$INSTDIR\uninstall.exe"
  ; The one-instance lock: a program that was killed leaves it behind.
  Delete "$INSTDIR\zorvell.lock"
  ; Not /r: the settings, the task list and the engine settings stay where they are.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ${If} ${FileExists} "$INSTDIR\*.*"
    DetailPrint "你的设置和任务列表保留在 $INSTDIR。"
  ${EndIf}
SectionEnd
