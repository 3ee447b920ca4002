/*
 * Checks that the text built from connection fields and the fields read back from such text agree.
 * databaseString and loginString write the pieces in a fixed order, quoteValue decides when a
 * value needs quotes, and parse has to undo both. The tests go from exact wording, through the
 * round trip, to text typed by hand and text that must be refused.
 */
#include "core/db/connectionstring.h"
#include "platform/apperror.h"

#include <gtest/gtest.h>

using namespace ConnectionString;

TEST(ConnectionString, PiecesInOrder)
{
    EXPECT_EQ(databaseString("pw", "sa", "store", "host\\SQLEXPRESS"),
              "Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;Initial Catalog=store;"
              "Data Source=host\\SQLEXPRESS");
    EXPECT_EQ(loginString("pw", "sa", "host:1433"),
              "Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;Data Source=host:1433");
    EXPECT_EQ(
        databaseString("", "", "", ""),
        "Provider=SQLOLEDB.1;Password=;Persist Security Info=True;User ID=;Initial Catalog=;Data Source=");
}

TEST(ConnectionString, QuotingRule)
{
    // Quotes go around a value that holds a semicolon or either kind of quote, or that has white
    // space at an end. A double quote inside is doubled, so say "hi" becomes "say ""hi""".
    const struct
    {
        const char* value;
        const char* written;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"in side", "in side"},
        {"a;b", "\"a;b\""},
        {"it's", "\"it's\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"\ttab", "\"\ttab\""},
        {"{braces}=x", "{braces}=x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quoteValue(QString::fromUtf8(c.value)), QString::fromUtf8(c.written)) << c.value;
}

// Whatever the fields hold comes back out of the string unchanged.
TEST(ConnectionString, ReaderGivesBackEveryFieldExactly)
{
    const QString nasty[] = {
        QString(),
        QStringLiteral("two;words"),
        QStringLiteral("a'b\"c;d{e}f=g"),
        QStringLiteral("  both ends  "),
        QStringLiteral("\"\"\"\";;;''"),
        QStringLiteral("Data Source=evil;User ID=x"),
        QStringLiteral("ünïcødé €"),
        QString(200, u';'),
        QStringLiteral("x").repeated(200),
    };
    for (const QString& a : nasty) {
        // The second round puts the same awkward value into all four fields at once.
        for (const QString& b : {QStringLiteral("sa"), a}) {
            Values v = parse(databaseString(a, b, a, b));
            EXPECT_EQ(v.password, a);
            EXPECT_EQ(v.user, b);
            EXPECT_EQ(v.database, a);
            EXPECT_EQ(v.server, b);

            v = parse(loginString(b, a, a));
            EXPECT_EQ(v.password, b);
            EXPECT_EQ(v.user, a);
            EXPECT_TRUE(v.database.isEmpty());
            EXPECT_EQ(v.server, a);
        }
    }
}

TEST(ConnectionString, ReadsHandWrittenStrings)
{
    // Covers spaces around names and values, short key names, a doubled quote, empty pieces and an
    // unknown key.
    Values v = parse(QStringLiteral(" server = host,1433 ; database='it''s'; UID=me;PWD=\"p;w\" ;;Extra=1;"));
    EXPECT_EQ(v.server, "host,1433");
    EXPECT_EQ(v.database, "it's");
    EXPECT_EQ(v.user, "me");
    EXPECT_EQ(v.password, "p;w");

    // A further equals sign belongs to the value, and the last of two equal keys wins.
    v = parse(QStringLiteral("Password=a=b;Password=second"));
    EXPECT_EQ(v.password, "second");
    EXPECT_TRUE(v.server.isEmpty());
}

TEST(ConnectionString, MalformedStringsAreRefusedWithoutTheirValues)
{
    // An unclosed quote, text after a closing quote, and a piece without an equals sign.
    for (const char* text :
         {"Password=\"secret;Data Source=x", "Password=\"secret\"x;", "Password=ok;secretword;"}) {
        try {
            parse(QString::fromUtf8(text));
            ADD_FAILURE() << text;
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), AppError::BadInput);
            EXPECT_FALSE(e.message().contains("secret")) << qPrintable(e.message());
        }
    }
}
