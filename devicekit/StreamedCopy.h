// The streamed copies behind CopyToDevice, CopyFromDevice and the moves: a file of any
// size (a device file is below 4 GiB) goes through one buffer of PieceSize() bytes, so
// memory stays the same whatever the size. The target is replaced only once all of it has
// arrived, and one whole copy of each content stands at every step: on the desktop through
// the desktop replace of both classes (DesktopReplacement, transfer/DesktopFile.h); on the
// device the new file under a temporary name, confirmed whole, the old target renamed to a
// backup name, the new file renamed onto the target, and only then the backup deleted. A
// failure or a cancel looks at what is where (after a dropped link in a fresh bracket),
// renames the backup back and removes the new file, so that the target stays as it was and
// nothing stray is left; where that fails too, the message says which file holds which content.
#pragma once

#include "PathText.h"

#include <windows.h>

class VantrelDevice;

namespace devicekit {

enum class Afterwards { KeepSource, DeleteSource };

void StreamToDevice(VantrelDevice& owner, const PathText& desktop, const PathText& device, bool overwrite,
                    Afterwards afterwards);
void StreamFromDevice(VantrelDevice& owner, const PathText& device, const PathText& desktop, bool overwrite,
                      Afterwards afterwards);

// 256 KiB unless set otherwise (the bench sweeps it); Progress at most every 100 ms.
DWORD PieceSize();
void SetPieceSize(DWORD bytes);
void SetProgressInterval(DWORD milliseconds);

}  // namespace devicekit
