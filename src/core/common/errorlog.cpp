/*
 * Writes error lines to a file per day in the log folder under the application folder. append()
 * builds the name and the line and hands them to appendToFile(), which makes the folders, opens
 * the file, writes and closes it again for each call.
 */
#include "core/common/errorlog.h"

#include "core/common/appvalues.h"
#include "platform/apperror.h"
#include "platform/fileops.h"

#include <QFile>

namespace ErrorLog {

QString logFolder()
{
    return FileOps::resolve(app().appFolder, QStringLiteral("LOG"));
}

QString filePath(const QDateTime& when)
{
    return logFolder() + QStringLiteral("/Err_") + when.toString(QStringLiteral("ddMMyyyy")) +
           QStringLiteral(".Log");
}

QString formatLine(const QDateTime& when, const QString& form, const QString& sub, const QString& code,
                   const QString& message)
{
    return QStringLiteral("[TDATA7] ") + when.toString(QStringLiteral("dd/MM/yy HH:mm:ss")) +
           QStringLiteral(" Form[") + form + QStringLiteral("] Sub[") + sub + QStringLiteral("] Code[") +
           code + QStringLiteral("] Msg[") + message + QStringLiteral("]");
}

void appendToFile(const QString& path, const QByteArray& text)
{
    // The application folder comes first, since the log folder lies in it.
    FileOps::makePath(app().appFolder);
    FileOps::makePath(logFolder());
    QFile f(path);
    // flush() is part of the test because a write may just fill the buffer; a full disk could show
    // first at the flush.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(text) != text.size() || !f.flush())
        throw AppError(AppError::FileWrite,
                       QStringLiteral("Cannot write the log %1: %2").arg(path, f.errorString()));
}

void append(const QString& form, const QString& sub, const QString& code, const QString& message)
{
    // One time for both name and line, so a line written at midnight lies in the file of its own
    // date.
    const QDateTime now = QDateTime::currentDateTime();
    appendToFile(filePath(now),
                 (formatLine(now, form, sub, code, message) + QStringLiteral("\r\n")).toUtf8());
}

} // namespace ErrorLog
