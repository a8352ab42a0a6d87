// The streamed copies behind CopyToDevice, CopyFromDevice and the moves: a file of any
// size (a device file is below 4 GiB) goes through one buffer of PieceSize() bytes, so
// memory stays the same whatever the size. The target is replaced only once all of it has
// arrived: on the desktop a temporary file in the target's folder, then ReplaceFileW (an
// existing target keeps its attributes) or MoveFileExW with MOVEFILE_WRITE_THROUGH; on the
// device a temporary name, then the old file deleted and the new one renamed. On any
// failure or a cancel the temporary file is removed, after a dropped link in a fresh
// bracket, so that the target stays as it was and nothing stray is left.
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
