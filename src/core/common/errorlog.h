#pragma once

#include <QDateTime>
#include <QString>

// The daily error log: "\LOG\Err_ddmmyyyy.Log" in the application folder, one
// line per report. Throws AppError when the log cannot be written.
namespace ErrorLog {

QString logFolder();
QString filePath(const QDateTime& when);
QString formatLine(const QDateTime& when, const QString& form, const QString& sub, const QString& code,
                   const QString& message);
void append(const QString& form, const QString& sub, const QString& code, const QString& message);

// Appends raw text to a file of the log folder (created when missing).
void appendToFile(const QString& path, const QByteArray& text);

} // namespace ErrorLog
