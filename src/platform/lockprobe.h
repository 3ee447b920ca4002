#pragma once

#include <QString>

#include <optional>

// Who holds the flock on a lock file, seen without taking it: taking it even for a moment
// could turn away the update that wants it at that moment.
namespace LockProbe {

// The process holding a flock on path; 0 when it is held by a process the system does not
// name; nothing when the file is missing or nobody holds it. Never throws.
std::optional<qint64> holder(const QString& path);

} // namespace LockProbe
