// Pelbrook_Vantrel.Device from JScript: the device's facts, StartProgram with its optional
// argument left out, and a failure's code in the exception.
var failures = 0;
function check(what, ok) {
    if (!ok) { WScript.Echo("FAIL " + what); failures++; }
}
var fso = new ActiveXObject("Scripting.FileSystemObject");
var env = new ActiveXObject("WScript.Shell").Environment("PROCESS");
var deviceRoot = env("VANTREL_DEVICE_ROOT");
fso.CreateTextFile(deviceRoot + "\\app.exe", true).Write("MZ");
try {
    var d = new ActiveXObject("Pelbrook_Vantrel.Device");
    check("DeviceName", d.DeviceName == "StandIn");
    check("OSVersion", d.OSVersion == "5.1.1702");
    check("SpecialFolder", d.SpecialFolder(5) == "\\My Documents");
    check("TotalSpace", typeof d.TotalSpace("\\") == "number" && d.TotalSpace("\\") > 0);
    check("FreeSpace", d.FreeSpace("\\") <= d.TotalSpace("\\"));
    var pid = d.StartProgram("\\app.exe");
    check("StartProgram", typeof pid == "number" && pid != 0);
    check("StartProgram with arguments", d.StartProgram("\\app.exe", "-x") != pid);
    var code = 0;
    try { d.StartProgram("\\none.exe"); } catch (e) { code = e.number; }
    check("failure code", (code >>> 0) == 0x80040002);
} catch (e) {
    WScript.Echo("FAIL exception " + (e.number >>> 0).toString(16) + " " + e.description);
    failures++;
}
WScript.Echo(failures == 0 ? "PASS" : failures + " failure(s)");
WScript.Quit(failures);
