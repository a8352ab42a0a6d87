// The component's version, shared by the version resource and GetDLLVersion.
#pragma once

#define VANTREL_VERSION_MAJOR 1
#define VANTREL_VERSION_MINOR 0
#define VANTREL_VERSION_BUILD 0
#define VANTREL_VERSION_REVISION 40
#define VANTREL_VERSION_TEXT "1.00.0040"
