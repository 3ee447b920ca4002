#pragma once

#include <QString>

// The connection strings of the two SQL windows and their reader. The reader
// follows the same quoting rules as the builder, so each value that reaches
// the server is exactly the text of the field it came from.
namespace ConnectionString {

// One value of the connection-string syntax: a value holding ';', '\'' or '"',
// or beginning or ending with a blank, goes in double quotes with each inner
// double quote doubled; any other value (the empty one too) goes in unchanged.
QString quoteValue(const QString& value);

// The string of the patch update window and of a connection to one chosen
// database: provider, password, login, database, instance, in that order.
QString databaseString(const QString& password, const QString& login, const QString& database,
                       const QString& instance);

// The login string of the script update window: the same without a database,
// so the login's default database is current.
QString loginString(const QString& password, const QString& login, const QString& instance);

// The values a string carries. An absent attribute reads as empty.
struct Values
{
    QString server;
    QString database;
    QString user;
    QString password;
};

// Splits a string back into its values ("Data Source" / "Server",
// "Initial Catalog" / "Database", "User ID" / "UID", "Password" / "PWD";
// attribute names without regard to case, the last of two equal names wins,
// other attributes ignored; a plain value loses its outer blanks as the
// provider does, a quoted one keeps them). Throws AppError for a malformed string (an
// unclosed quote, text after a closing quote, an attribute without '=');
// its message never holds any value of the string.
Values parse(const QString& text);

} // namespace ConnectionString
