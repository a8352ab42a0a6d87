@echo off
rem Unregisters Pelbrook_Vantrel from this desktop: the 64-bit DLL in x64\ (64-bit Windows)
rem and the 32-bit DLL in x86\, each by the regsvr32 of its own bitness, then takes away the
rem device stand-in copies that "install.cmd /standin" put beside them. Run as administrator.
rem It needs no rapi.dll: when regsvr32 cannot load a DLL for want of one, the package's
rem stand-in is put beside that DLL for its unregistration only (it makes no device call).
rem
rem   uninstall.cmd       unregister and remove the stand-in copies
rem   uninstall.cmd /?    show this help; change nothing
rem
rem Exit code 0 when nothing of the component is registered any more (or after /?), 1
rem otherwise, 2 for an unknown option.
setlocal EnableExtensions

rem A 32-bit prompt on 64-bit Windows sees SysWOW64 as System32: start again in a native one
rem ("call": a folder name with & or parentheses stays whole inside its quotes).
if not defined PROCESSOR_ARCHITEW6432 goto native
if not exist "%SystemRoot%\Sysnative\cmd.exe" goto native
"%SystemRoot%\Sysnative\cmd.exe" /c call "%~f0" %*
exit /b %errorlevel%
:native

set "here=%~dp0"
if "%~1"=="" goto options_done
if "%~1"=="/?" goto help
echo uninstall.cmd: unknown option "%~1"
call :usage
exit /b 2
:options_done
set "failures=0"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" goto windows64
call :unregister x86 "%SystemRoot%\System32\regsvr32.exe" 32-bit
goto standin

:windows64
call :unregister x64 "%SystemRoot%\System32\regsvr32.exe" 64-bit
call :unregister x86 "%SystemRoot%\SysWOW64\regsvr32.exe" 32-bit

rem Only after unregistering: an older DLL, which bound to rapi.dll when it loaded, needs the
rem stand-in beside it while regsvr32 loads it.
:standin
call :remove_standin x86
call :remove_standin x64
if not "%failures%"=="0" goto failed
echo Pelbrook_Vantrel is uninstalled. This folder can now be deleted: "%here%".
exit /b 0

:failed
echo Pelbrook_Vantrel is NOT fully uninstalled: %failures% step(s) failed (see above).
exit /b 1

rem :unregister x86|x64 REGSVR32 LABEL
:unregister
set "with="
set "why="
if exist "%here%%1\Pelbrook_Vantrel.dll" goto unregister_found
set /a failures+=1
echo FAILED: "%here%%1\Pelbrook_Vantrel.dll" is missing, so the %3 DLL cannot be unregistered.
exit /b 1
:unregister_found
"%~2" /u /s "%here%%1\Pelbrook_Vantrel.dll"
set "rc=%errorlevel%"
if "%rc%"=="0" goto unregister_ok
if "%rc%"=="3" goto unregister_standin
:unregister_failed
set /a failures+=1
echo FAILED to unregister the %3 DLL "%here%%1\Pelbrook_Vantrel.dll": regsvr32 exit code %rc%.
if "%why%"=="beside" echo   It could not be loaded with the rapi.dll beside it, "%here%%1\rapi.dll": is that one for %3 programs? Its registry entries remain.
if "%why%"=="nostandin" echo   It could not be loaded: there is no rapi.dll for it, and the package's stand-in "%here%standin\%1\rapi.dll" is missing: unpack the whole package again. Its registry entries remain.
if "%why%"=="standin" echo   It could not be loaded, not even with the package's stand-in beside it. Its registry entries remain.
if "%rc%"=="5" echo   Its unregistration was refused: run uninstall.cmd as administrator.
exit /b 1
:unregister_ok
echo Unregistered the %3 DLL "%here%%1\Pelbrook_Vantrel.dll"%with%.
exit /b 0
rem regsvr32 could not load the DLL: an older DLL binds to rapi.dll when it loads, and there
rem is none for it (the device connection software is gone). With the package's stand-in
rem beside it for this one call it loads; a rapi.dll already there is left alone.
:unregister_standin
set "why=beside"
if exist "%here%%1\rapi.dll" goto unregister_failed
set "why=nostandin"
if not exist "%here%standin\%1\rapi.dll" goto unregister_failed
set "why=standin"
copy /y "%here%standin\%1\rapi.dll" "%here%%1\rapi.dll" >nul 2>&1
if not exist "%here%%1\rapi.dll" goto unregister_failed
"%~2" /u /s "%here%%1\Pelbrook_Vantrel.dll"
set "rc=%errorlevel%"
del /f "%here%%1\rapi.dll" >nul 2>&1
if not exist "%here%%1\rapi.dll" goto unregister_standin_removed
set /a failures+=1
echo FAILED: cannot remove "%here%%1\rapi.dll", the device stand-in put there to unregister the DLL; delete it by hand.
:unregister_standin_removed
if not "%rc%"=="0" goto unregister_failed
set "with= (regsvr32 could not load it without a rapi.dll: the package's device stand-in was beside it for that)"
goto unregister_ok

rem :remove_standin x86|x64 - only a stand-in that install.cmd put there (its marker file).
:remove_standin
if not exist "%here%%1\rapi.dll.standin" exit /b 0
del /f "%here%%1\rapi.dll" "%here%%1\rapi.dll.standin" >nul 2>&1
if exist "%here%%1\rapi.dll" goto remove_in_use
echo Removed the device stand-in from "%here%%1".
exit /b 0
:remove_in_use
set /a failures+=1
echo FAILED: cannot remove the device stand-in "%here%%1\rapi.dll"; close the programs that use it.
exit /b 1

:help
call :usage
exit /b 0

:usage
echo usage: uninstall.cmd [/?]
echo   Unregisters the DLLs of this folder (x86\ and, on 64-bit Windows, x64\), each with the
echo   regsvr32 of its bitness, and removes the device stand-in copies of "install.cmd /standin".
echo   It needs no rapi.dll. Run it as administrator, from any folder.
echo   uninstall.cmd /? shows this help and changes nothing.
exit /b 0
