#pragma once

#include <QString>

#include <optional>

// A script run all-or-nothing: in one transaction that either commits whole or leaves nothing.
// With a history row, the script's own transaction sets that row to 'ok' just before COMMIT, so
// the row says 'ok' exactly when the script's work stayed.
struct ScriptTransaction
{
    bool enabled = false;
    std::optional<qint64> historyRow;

    // The query tool's exit status for a script that failed and whose transaction was rolled back.
    static constexpr int kRolledBackStatus = 5;

    // The setting "ScriptTransaction" of the SQL Server settings: true only for a number that is
    // not 0; missing or not a number reads as 0, each script as it comes.
    static bool setting();
    // The first line that takes one script out of its transaction (a script the server refuses
    // inside one: CREATE DATABASE, BACKUP, RESTORE ...).
    static QString optOutLine() { return QStringLiteral("-- PatchUpdate: no transaction"); }
    // Whether the script's first line is optOutLine() (blanks around and case aside). False for
    // a file that cannot be read: its run reports that itself.
    static bool optedOut(const QString& path);
};
