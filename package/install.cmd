@echo off
rem Registers Pelbrook_Vantrel on this desktop: the 32-bit DLL in x86\ for 32-bit programs
rem and, on 64-bit Windows, the 64-bit DLL in x64\ for 64-bit programs, each by the regsvr32
rem of its own bitness. The DLLs stay registered where they are: put this folder where it is
rem to stay first. Run as administrator.
rem
rem   install.cmd            use the rapi.dll of the device connection software
rem   install.cmd /standin   copy the device stand-in rapi.dll beside each DLL first, to try
rem                          the component without a handheld (see README.txt)
rem
rem Exit code 0 when every DLL of this Windows is registered, 1 otherwise.
setlocal EnableExtensions

rem A 32-bit prompt on 64-bit Windows sees SysWOW64 as System32: start again in a native one
rem ("call": a folder name with & or parentheses stays whole inside its quotes).
if not defined PROCESSOR_ARCHITEW6432 goto native
if not exist "%SystemRoot%\Sysnative\cmd.exe" goto native
"%SystemRoot%\Sysnative\cmd.exe" /c call "%~f0" %*
exit /b %errorlevel%
:native

set "here=%~dp0"
set "standin="
:options
if "%~1"=="" goto options_done
if /i not "%~1"=="/standin" goto option_other
set "standin=1"
shift
goto options
:option_other
if "%~1"=="/?" goto usage
echo install.cmd: unknown option "%~1"
goto usage

:options_done
set "failures=0"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" goto windows64

echo 32-bit Windows: registering the 32-bit DLL only.
call :prepare x86
if errorlevel 1 exit /b 1
call :register x86 "%SystemRoot%\System32\regsvr32.exe" 32-bit
goto done

:windows64
echo 64-bit Windows: registering the 32-bit and the 64-bit DLL.
call :prepare x86
if errorlevel 1 exit /b 1
call :prepare x64
if errorlevel 1 exit /b 1
call :register x86 "%SystemRoot%\SysWOW64\regsvr32.exe" 32-bit
call :register x64 "%SystemRoot%\System32\regsvr32.exe" 64-bit

:done
if not "%failures%"=="0" goto failed
echo Pelbrook_Vantrel is installed: CreateObject("Pelbrook_Vantrel.Vantrel") and CreateObject("Pelbrook_Vantrel.Device").
if defined standin echo It uses the device stand-in: set VANTREL_DEVICE_ROOT to the folder that acts as the handheld.
exit /b 0

:failed
echo Pelbrook_Vantrel is NOT fully installed: %failures% DLL(s) failed to register (see above).
exit /b 1

rem :prepare x86|x64 - checks the DLL is there; puts the stand-in beside it, or takes away a
rem stand-in an earlier "install.cmd /standin" put there (the marker file says it is ours).
:prepare
if exist "%here%%1\Pelbrook_Vantrel.dll" goto prepare_found
echo FAILED: "%here%%1\Pelbrook_Vantrel.dll" is missing; unpack the whole package again.
exit /b 1
:prepare_found
if defined standin goto prepare_standin
if not exist "%here%%1\rapi.dll.standin" exit /b 0
del /f "%here%%1\rapi.dll" "%here%%1\rapi.dll.standin" >nul 2>&1
if exist "%here%%1\rapi.dll" goto prepare_in_use
echo Removed the device stand-in from "%here%%1": the genuine rapi.dll will be used.
exit /b 0
:prepare_in_use
echo FAILED: cannot remove the device stand-in "%here%%1\rapi.dll"; close the programs that use it.
exit /b 1
:prepare_standin
copy /y "%here%standin\%1\rapi.dll" "%here%%1\rapi.dll" >nul 2>&1
if errorlevel 1 goto prepare_copy_failed
if not exist "%here%%1\rapi.dll" goto prepare_copy_failed
echo Put by install.cmd /standin; uninstall.cmd removes it.> "%here%%1\rapi.dll.standin"
echo Copied the device stand-in to "%here%%1\rapi.dll".
exit /b 0
:prepare_copy_failed
echo FAILED: cannot copy "%here%standin\%1\rapi.dll" to "%here%%1".
exit /b 1

rem :register x86|x64 REGSVR32 LABEL
:register
"%~2" /s "%here%%1\Pelbrook_Vantrel.dll"
set "rc=%errorlevel%"
if "%rc%"=="0" goto register_ok
set /a failures+=1
echo FAILED to register the %3 DLL "%here%%1\Pelbrook_Vantrel.dll": regsvr32 exit code %rc%.
if "%rc%"=="3" echo   It could not be loaded: unpack the whole package again. (It does not need rapi.dll to register.)
if "%rc%"=="4" echo   It is not a COM server DLL of this package; unpack the whole package again.
if "%rc%"=="5" echo   Its registration was refused: run install.cmd as administrator.
exit /b 1
:register_ok
echo Registered the %3 DLL "%here%%1\Pelbrook_Vantrel.dll".
exit /b 0

:usage
echo usage: install.cmd [/standin]
echo   /standin  copy the device stand-in rapi.dll beside the DLLs, to try without a handheld
exit /b 2
