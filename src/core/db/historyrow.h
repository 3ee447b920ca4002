#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The statement that finishes one attempt in the history table, without Qt, so
// the query tool can send it itself inside a script's own transaction, just
// before its COMMIT. result is one of the history's Result words; with
// onlyStarted, a row that says anything but 'started' is left alone.
namespace HistoryRow {

inline std::string finishStatement(int64_t id, const std::string& result, std::optional<int32_t> code,
                                   bool onlyStarted = false)
{
    return "UPDATE dbo.PatchReleaseHistory SET Result = '" + result +
           "', Code = " + (code ? std::to_string(*code) : std::string("NULL")) +
           ", FinishedAt = GETDATE() WHERE Id = " + std::to_string(id) +
           (onlyStarted ? " AND Result = 'started'" : "");
}

} // namespace HistoryRow
