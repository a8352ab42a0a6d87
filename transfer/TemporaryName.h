// Names of the temporary files a copy writes beside its target, on either side. They are
// short ("~vtn1a2b.tmp", 12 characters), and shorter still where the target's folder leaves
// less room below the path limit, so that a target that fits also fits its temporary
// names; only where not even one character fits is there none.
#pragma once

#include <cstddef>
#include <string>

// The longest path a device or desktop call takes (MAX_PATH less the terminator), and the
// desktop's limit for paths in the \\?\ form.
constexpr std::size_t kPathLimit = 259;
constexpr std::size_t kLongPathLimit = 32766;

// A name for the `attempt`th try (0, 1, ...) in a folder whose path, with its trailing
// separator, is `folderLength` characters long: `role` tells new content ('n') from a
// backup ('b') where the name has room for it. Empty when no name fits within `limit`.
std::wstring TemporaryName(std::size_t folderLength, wchar_t role, unsigned attempt,
                           std::size_t limit = kPathLimit);
