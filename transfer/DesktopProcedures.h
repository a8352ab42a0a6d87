// The desktop file procedures of the Vantrel class's copies and moves (DesktopFile.cpp).
// A failure leaves its text in the calling thread's pending message (VantrelModule.h).
#pragma once

#include "PathText.h"

#include <cstdint>

class TransferBuffer;

// Reads a whole desktop file into the buffer; fileLength receives its length as soon as
// it is measured (a file of 2 GiB or more reads as INT32_MAX).
bool LoadDesktopFile(const PathText& deskTopFile, std::int32_t& fileLength, TransferBuffer& fileBuffer);

// Deletes a desktop file by its name in the ANSI code page.
bool DeleteDesktopFile(const PathText& deskTopFile);
