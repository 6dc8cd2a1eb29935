@echo off
setlocal
set "APP_PID=%~1"
set "SETUP=%~2"
set "APP=%~3"
set "LOG=%~4"
echo waiting pid %APP_PID%>>"%LOG%"
powershell -NoProfile -ExecutionPolicy Bypass -Command "try { Wait-Process -Id %APP_PID% -Timeout 90 } catch {}"
timeout /t 2 /nobreak >nul
echo running setup>>"%LOG%"
start /wait "" "%SETUP%" /VERYSILENT /NORESTART /FORCECLOSEAPPLICATIONS /CLOSEAPPLICATIONS /SUPPRESSMSGBOXES /mergetasks=!desktopicon,!quicklaunchicon
echo setup_exit %ERRORLEVEL%>>"%LOG%"
if exist "%APP%" (
  start "" "%APP%"
  echo launched>>"%LOG%"
) else (
  echo missing_app %APP%>>"%LOG%"
)
