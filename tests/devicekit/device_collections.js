// Pelbrook_Vantrel.Device's collections from JScript: Entries and a sync's Failures walked
// with Enumerator, non-ASCII names, the item at an index.
var failures = 0;
function check(what, ok) {
    if (!ok) { WScript.Echo("FAIL " + what); failures++; }
}
var fso = new ActiveXObject("Scripting.FileSystemObject");
var env = new ActiveXObject("WScript.Shell").Environment("PROCESS");
var desktop = env("VANTREL_DESKTOP"), deviceRoot = env("VANTREL_DEVICE_ROOT");
var accented = "\u00e9t\u00e9 \u65e5\u672c.txt";
fso.CreateFolder(deviceRoot + "\\JColl");
fso.CreateFolder(deviceRoot + "\\JColl\\in");
fso.CreateTextFile(deviceRoot + "\\JColl\\" + accented, true, true).Write("x");
fso.CreateTextFile(deviceRoot + "\\JColl\\in\\plain.txt", true).Write("abcdef");
try {
    var d = new ActiveXObject("Pelbrook_Vantrel.Device");
    var entries = d.Entries("\\JColl\\", true);
    var seen = {}, count = 0;
    for (var e = new Enumerator(entries); !e.atEnd(); e.moveNext()) {
        var item = e.item();
        seen[item.Path] = item;
        count++;
    }
    check("Enumerator visits every entry", count == 3 && entries.Count == 3);
    check("the non-ASCII name", seen["\\JColl\\" + accented] && seen["\\JColl\\" + accented].Name == accented);
    check("a folder", seen["\\JColl\\in"] && seen["\\JColl\\in"].IsFolder);
    check("a size", seen["\\JColl\\in\\plain.txt"] && seen["\\JColl\\in\\plain.txt"].Size == 6);
    check("Item(1)", entries.Item(1).Path.length > 0);
    check("Modified as FileModified", seen["\\JColl\\in\\plain.txt"].Modified - d.FileModified("\\JColl\\in\\plain.txt") == 0);
    var r = d.SyncFromDevice("\\JColl", desktop + "\\JPulled", "*", true);
    check("sync copied", r.Copied == 2 && r.Failed == 0);
    check("the non-ASCII file arrived", fso.FileExists(desktop + "\\JPulled\\" + accented));
    var none = 0;
    for (var f = new Enumerator(r.Failures); !f.atEnd(); f.moveNext()) none++;
    check("no failures", none == 0);
    r = d.SyncToDevice(desktop + "\\JPulled", "\\JColl", "*", true);
    check("back again: nothing differs", r.Copied == 0 && r.Skipped == 2);
    var code = 0;
    try { d.Entries("\\nope\\"); } catch (x) { code = x.number; }
    check("a missing folder fails", (code >>> 0) == 0x80040003);
} catch (x) {
    WScript.Echo("FAIL exception " + (x.number >>> 0).toString(16) + " " + x.description);
    failures++;
}
WScript.Echo(failures == 0 ? "PASS" : failures + " failure(s)");
WScript.Quit(failures);
