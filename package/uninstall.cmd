@echo off
rem Unregisters Pelbrook_Vantrel from this desktop: the 64-bit DLL in x64\ (64-bit Windows)
rem and the 32-bit DLL in x86\, each by the regsvr32 of its own bitness, then takes away the
rem device stand-in copies that "install.cmd /standin" put beside them. Run as administrator.
rem
rem Exit code 0 when nothing of the component is registered any more, 1 otherwise.
setlocal EnableExtensions

rem A 32-bit prompt on 64-bit Windows sees SysWOW64 as System32: start again in a native one.
if not defined PROCESSOR_ARCHITEW6432 goto native
if not exist "%SystemRoot%\Sysnative\cmd.exe" goto native
"%SystemRoot%\Sysnative\cmd.exe" /c ""%~f0" %*"
exit /b %errorlevel%
:native

set "here=%~dp0"
set "failures=0"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" goto windows64
call :unregister x86 "%SystemRoot%\System32\regsvr32.exe" 32-bit
goto standin

:windows64
call :unregister x64 "%SystemRoot%\System32\regsvr32.exe" 64-bit
call :unregister x86 "%SystemRoot%\SysWOW64\regsvr32.exe" 32-bit

rem Only after unregistering: regsvr32 loads each DLL, and with it the rapi.dll beside it.
:standin
call :remove_standin x86
call :remove_standin x64
if not "%failures%"=="0" goto failed
echo Pelbrook_Vantrel is uninstalled. This folder can now be deleted.
exit /b 0

:failed
echo Pelbrook_Vantrel is NOT fully uninstalled: %failures% step(s) failed (see above).
exit /b 1

rem :unregister x86|x64 REGSVR32 LABEL
:unregister
if exist "%here%%1\Pelbrook_Vantrel.dll" goto unregister_found
set /a failures+=1
echo FAILED: %here%%1\Pelbrook_Vantrel.dll is missing, so the %3 DLL cannot be unregistered.
exit /b 1
:unregister_found
"%~2" /u /s "%here%%1\Pelbrook_Vantrel.dll"
set "rc=%errorlevel%"
if "%rc%"=="0" goto unregister_ok
set /a failures+=1
echo FAILED to unregister the %3 DLL %here%%1\Pelbrook_Vantrel.dll: regsvr32 exit code %rc%.
if "%rc%"=="3" echo   It could not be loaded: unpack the whole package again. (It does not need rapi.dll to unregister.)
if "%rc%"=="5" echo   Its unregistration was refused: run uninstall.cmd as administrator.
exit /b 1
:unregister_ok
echo Unregistered the %3 DLL %here%%1\Pelbrook_Vantrel.dll.
exit /b 0

rem :remove_standin x86|x64 - only a stand-in that install.cmd put there (its marker file).
:remove_standin
if not exist "%here%%1\rapi.dll.standin" exit /b 0
del /f "%here%%1\rapi.dll" "%here%%1\rapi.dll.standin" >nul 2>&1
if exist "%here%%1\rapi.dll" goto remove_in_use
echo Removed the device stand-in from %here%%1.
exit /b 0
:remove_in_use
set /a failures+=1
echo FAILED: cannot remove the device stand-in %here%%1\rapi.dll; close the programs that use it.
exit /b 1
