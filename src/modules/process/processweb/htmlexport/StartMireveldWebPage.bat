@echo off
rem Starts the local web server of this export and opens its page.
cd /d "%~dp0usbwebserver"
start "" usbwebserver.exe
start "" "http://127.0.0.1:8080/???Mireveld_File???"
