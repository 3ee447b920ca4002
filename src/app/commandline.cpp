/*
 * Runs the program's commands without a window: it turns the command line into arguments, hands
 * them to one command function and returns its exit status. run() looks up the command's syntax,
 * parses the rest against it, checks the report path, resolves the passwords and only then
 * dispatches. The helpers below it are what the command functions call for confirmations,
 * connection settings, the database login and rerun choices. Anything that must stop a command
 * early throws a Refusal, which run() catches in one place and turns into the report's final
 * status and message. Passwords leave the environment before parsing begins and reach the commands
 * only through Arguments.
 */
#include "app/commandline.h"
#include "core/common/jobreport.h"

#include "app/commandcontext.h"
#include "app/commandreport.h"
#include "core/common/appvalues.h"
#include "core/db/connection.h"
#include "core/db/connectionstring.h"
#include "platform/apperror.h"
#include "platform/privatefile.h"
#include "platform/secret.h"
#include "platform/settingsstore.h"
#include "platform/stopsignals.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryFile>

#include <cstdio>

namespace CommandLine {

namespace {

// The options of each command: the value options take one value ("--opt V" or "--opt=V"), and
// only the repeatable ones may be given more than once; a list option takes every value up to
// the next option.
struct Syntax
{
    // Options without a value: "--yes" is accepted, "--yes=1" is refused by parse().
    QStringList flags;
    // A value may not start with "--" when it is a separate argument; the "=" form has no such
    // limit.
    QStringList valueOptions;
    // Each of these may appear once, since all of its values belong behind that one occurrence.
    QStringList listOptions;
    // Whether plain words outside a list option are accepted; when false, a stray word is refused
    // instead of being ignored.
    bool positional = false;
    // This default holds for each syntax that does not give its own list. Naming an option here
    // has no effect unless it is also in valueOptions.
    QStringList repeatable{QStringLiteral("--rerun")};
};

// Accepted by every command because each entry of syntaxOf() starts its flags with this list; a
// new command has to do the same to keep --help and --json working.
const QStringList kCommon{QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--help")};

// Doubles as the list of known commands: nullopt makes run() refuse the name. The braces fill
// Syntax by position (flags, value options, list options, positional, repeatable), so reordering
// the fields of Syntax would silently change what these entries mean. Only names and counts are
// settled here; whether options make sense together is not checked by parse().
std::optional<Syntax> syntaxOf(const QString& command)
{
    const QString report = QStringLiteral("--report");
    const QString rerun = QStringLiteral("--rerun");
    if (command == QLatin1String("apply"))
        return Syntax{kCommon + QStringList{QStringLiteral("--allow-unsigned"),
                                            QStringLiteral("--allow-older"), QStringLiteral("--dry-run"),
                                            QStringLiteral("--script-transaction")},
                      {report, QStringLiteral("--release"), QStringLiteral("--server"),
                       QStringLiteral("--database"), QStringLiteral("--login"), rerun},
                      {},
                      false};
    // No connection options here, so "terminal --server S" is refused as an unknown option.
    if (command == QLatin1String("terminal"))
        return Syntax{kCommon +
                          QStringList{QStringLiteral("--allow-unsigned"), QStringLiteral("--allow-older")},
                      {report, QStringLiteral("--from")},
                      {},
                      false};
    // Positional words are the archive names. "--zip-password-env" carries the name of a variable,
    // not a password, which is why isPasswordOption() lets it through.
    if (command == QLatin1String("download"))
        return Syntax{kCommon + QStringList{QStringLiteral("--all")},
                      {report, QStringLiteral("--overwrite"), QStringLiteral("--zip-password-env")},
                      {},
                      true};
    // The only command with a list option: "--scripts a.sql b.sql" collects both files under one
    // key.
    if (command == QLatin1String("scripts"))
        return Syntax{
            // The repeatable list given at the end replaces the default instead of adding to it,
            // so rerun has to be named again beside --database.
            kCommon + QStringList{QStringLiteral("--all-databases"), QStringLiteral("--script-transaction")},
            {report, QStringLiteral("--database"), QStringLiteral("--server"), QStringLiteral("--login"),
             rerun},
            {QStringLiteral("--scripts")},
            false,
            {rerun, QStringLiteral("--database")}};
    // --database is not repeatable here, unlike for scripts: a second one is refused.
    if (command == QLatin1String("history"))
        return Syntax{kCommon + QStringList{QStringLiteral("--mark-applied")},
                      {report, QStringLiteral("--release"), QStringLiteral("--server"),
                       QStringLiteral("--database"), QStringLiteral("--login")},
                      {},
                      false};
    // The backup to restore arrives as a positional word, and parse() accepts any number of them,
    // including none.
    if (command == QLatin1String("rollback"))
        return Syntax{kCommon + QStringList{QStringLiteral("--list")}, {report}, {}, true};
    if (command == QLatin1String("unpack"))
        return Syntax{kCommon + QStringList{QStringLiteral("--dry-run")}, {report}, {}, true};
    // Both "set" and the KEY=VALUE words are positional. As they do not start with "--", parse()
    // keeps them whole and does not split them at "=".
    if (command == QLatin1String("settings"))
        return Syntax{kCommon, {report}, {}, true};
    if (command == QLatin1String("status"))
        return Syntax{
            kCommon,
            {report, QStringLiteral("--server"), QStringLiteral("--database"), QStringLiteral("--login")},
            {},
            false};
    // The comparisons are case-sensitive, so "Apply" ends here as an unknown command, and so does
    // an empty name.
    return std::nullopt;
}

// A raw string: the first closing parenthesis directly followed by a double quote ends it, so that
// pair must not occur in the text. Nothing ties the text to syntaxOf(); a changed option has to be
// edited in both places.
const char kHelp[] = R"(Usage: patchupdate                 the window program
       patchupdate COMMAND [OPTIONS]   the same work without a window
       patchupdate --version | -h | --help

Commands:
  apply --release DIR [--server S --database D --login L] [--rerun SCRIPT]... [--dry-run]
        Update Server: copies the release's files into the application folder
        and runs its scripts. Without connection flags: the stored settings.
        --dry-run makes every check of the real run (signature, sequence,
        names, the lock, the connection, the history) and then lists what it
        would do instead: each file new, changed or the same, each script
        with what its history says and whether it would run (the report's
        "plan"); it writes nothing and needs no --yes.
        With release keys set, every file it would copy or run is first checked
        against the release's release.sig; a release without one is refused
        unless --allow-unsigned, and a signed release older than the one
        applied unless --allow-older. What was checked is what is copied and
        run: a file changed after the check stops the run there.
        A script the database's history shows as already applied (or
        interrupted) is skipped with its line; --rerun SCRIPT (a file name or
        path, as often as needed) runs it again.
  terminal [--from PATH] [--allow-unsigned] [--allow-older]
        Update Terminal: copies the terminal's system files from the server
        path (default: the stored one), then stores the path. With release
        keys set, files without a release.sig are refused unless
        --allow-unsigned.
  download [--all | NAME...] [--overwrite=all|none] [--zip-password-env VAR]
        Remote Download with the FTP settings of PatchSetup.ini: downloads the
        named archives (or all listed ones) into PatchRelease and extracts them.
  unpack ARCHIVE [--dry-run]
        Puts a release archive of this machine into PatchRelease as download
        does, without a server: with release keys set only once ARCHIVE.sig
        beside it is checked (refused: 4); unpacked beside the release's
        folder, which it then replaces whole. When that folder holds the same
        release already nothing is written ("changed": false in the report).
        --dry-run: the same checks, and "changed" says whether it would
        change anything; nothing is written.
  settings set KEY=VALUE...
        Writes values of PatchSetup.ini ([GENERAL]) as FTP Maintenance does,
        each checked first (nothing is written when one is refused):
        HostName, Remotefolder, UserName, ReleaseKeys (public keys separated
        by ","), ReleaseSequence (only raised), TlsCheck (0 or 1), TlsPublicKey,
        ConnectTimeout, StallTimeout, MinimumSpeed, MinimumSpeedTime,
        MaxExpansion. A value equal to the stored one is not written again.
  scripts (--database D ... | --all-databases) --scripts FILE...
        [--server S --login L] [--rerun SCRIPT]...
        Runs the script files on each database in turn (--database may be
        repeated; a name may hold commas). Already applied scripts are
        skipped unless named by --rerun, as for apply; --script-transaction
        as for apply.
  history [--database D] [--server S --login L]
        Lists the history of applied scripts kept in the database (default:
        the stored one): each attempt with its time, result, script and release.
  history --mark-applied --release DIR --yes [--database D ...]
        Records every script of the release as applied without running it,
        for a database whose earlier releases were applied before it kept a
        history; the next apply of those scripts skips them.
  rollback --list | rollback BACKUP
        Lists the backups the updates kept of the files they replaced, newest
        first, or restores BACKUP and every newer one, newest first: the old
        files go back and the files the updates added are removed. Database
        scripts are not undone.
  status [--database D] [--server S --login L]
        The application folder's state, changing nothing: ReleaseSequence
        (and AppliedSequence) of PatchSetup.ini, the last release applied to
        the database, each release under PatchRelease with its signature and
        the scripts still pending there (new, interrupted, changed or failed,
        from the database's history), who holds the locks, and the backups.
        It ends as its database part does: 2 when no login is stored, 3 when
        the database cannot be opened, 1 when its history cannot be read.

Options of every command:
  --yes            answers the confirmation the window asks ("Confirm to
                   Execute ?", "Start Download ", "Start Execute Script ?",
                   "Record as applied", the restore question of rollback);
                   without it the command refuses and changes nothing
  --report FILE    writes the JSON report to FILE (checked before any work)
  --json           writes the JSON report to standard output
  --help           this text
An option that takes one value is refused when given twice; --rerun and
the --database of scripts may be repeated.
Listings (history, rollback --list, status) go to standard output, unless --json
puts the report there; progress lines and errors go to standard error.

  --overwrite=all|none   the answer to "Overwrite NAME?" during an extraction
  --zip-password-env VAR the password of an encrypted archive is in VAR

Passwords never come from the command line: the database password is
PATCHUPDATE_PASSWORD, or the first line of the file PATCHUPDATE_PASSWORD_FILE
names, or the one stored protected for this user by the window's Connect;
the FTP password is PATCHUPDATE_FTP_PASSWORD, or the file
PATCHUPDATE_FTP_PASSWORD_FILE names, or the one in PatchSetup.ini. A password
file must belong to the user running the command and be readable by it only
(chmod 600).

One update at a time: apply, terminal, download, unpack, settings set, scripts,
history --mark-applied and a rollback restore hold PatchUpdate.lock in the
application folder while they work.

Exit status:
  0  all done (history: listed, or every script recorded)
  1  some scripts, files or archives failed (the report says which);
     history: a script not recorded, or the history not readable
  2  bad arguments or settings (a missing or unreadable setting names its file),
     or a confirmation not given
  3  could not connect (scripts: no database could be opened)
  4  refused by a check (another update is running, a release file that
     differs from its signature, an unsigned release without --allow-unsigned)
)";

// The stream is flushed at once so that the text is out before the caller returns.
void printHelp(std::FILE* to)
{
    std::fputs(kHelp, to);
    std::fflush(to);
}

// Recognises a password option in any spelling so that parse() can refuse it with advice instead
// of calling it unknown. The prefix tests also catch variants such as "--password-file", while
// "--zip-password" is compared whole because "--zip-password-env" is a legal option.
bool isPasswordOption(const QString& arg)
{
    // Only the part before "=" counts, in lower case: "--Password=abc" is tested as "--password".
    const QString name = arg.section(u'=', 0, 0).toLower();
    return name == QLatin1String("-p") || name.startsWith(QLatin1String("--password")) ||
           name.startsWith(QLatin1String("--ftp-password")) || name == QLatin1String("--zip-password") ||
           name == QLatin1String("--pass");
}

// The arguments after the command name; a Refusal for anything it does not know.
Arguments parse(const QString& command, const Syntax& syntax, const QStringList& rest)
{
    // Filled step by step and returned only when every argument was accepted; a throw discards the
    // partial result.
    Arguments args;
    args.command = command;
    // Empty means that no list is open. With "--scripts a.sql b.sql --database D c.sql" both first
    // files go to the list, --database closes it and takes D, and c.sql is then refused because
    // scripts takes no positional words.
    QString list; // the list option whose values are being read
    for (qsizetype i = 0; i < rest.size(); ++i) {
        // "-h" is the help after a command too.
        const QString arg = rest[i] == QLatin1String("-h") ? QStringLiteral("--help") : rest[i];
        // Comes before the other branches so that a password option is refused even where a plain
        // word would be accepted. The message repeats only the text before "=", which keeps the
        // password itself out of the output and the report.
        if (isPasswordOption(arg))
            throw Refusal{BadArguments,
                          QStringLiteral("%1: passwords are never taken from the command line; set "
                                         "PATCHUPDATE_PASSWORD (PATCHUPDATE_FTP_PASSWORD for FTP) or "
                                         "store the password with the window")
                              .arg(arg.section(u'=', 0, 0))};
        // Plain words, which include those with a single dash and a lone "--". An open list takes
        // them first, and only without one do they count as positional.
        if (!arg.startsWith(QLatin1String("--")) || arg == QLatin1String("--")) {
            if (!list.isEmpty())
                args.options[list].append(arg);
            else if (syntax.positional)
                args.positional.append(arg);
            else
                throw Refusal{BadArguments, QStringLiteral("unexpected argument %1").arg(arg)};
            continue;
        }
        // Any option ends the open list, also a flag: in "--scripts a.sql --yes b.sql" the last
        // word no longer belongs to --scripts.
        list.clear();
        // The first "=" splits, so later ones stay in the value: "--login=a=b" gives the name
        // "--login" and the value "a=b".
        const qsizetype eq = arg.indexOf(u'=');
        const QString name = eq < 0 ? arg : arg.left(eq);
        if (syntax.flags.contains(name)) {
            if (eq >= 0)
                throw Refusal{BadArguments, QStringLiteral("%1 takes no value").arg(name)};
            // A set, so repeating a flag changes nothing.
            args.flags.insert(name);
        } else if (syntax.valueOptions.contains(name)) {
            // A second value is refused because Arguments::value() returns the last one and would
            // hide the first without a word.
            if (args.options.contains(name) && !syntax.repeatable.contains(name))
                throw Refusal{BadArguments, QStringLiteral("%1 given twice: it takes one value").arg(name)};
            // The "=" form accepts an empty value too: "--server=" stores an empty string, which
            // connectionValue() treats like a missing flag, while "--report=" is refused later.
            if (eq >= 0) {
                args.options[name].append(arg.mid(eq + 1));
            } else if (i + 1 < rest.size() && !rest[i + 1].startsWith(QLatin1String("--"))) {
                // Moves the index past the value so that the next turn of the loop does not read
                // it again as a plain word.
                args.options[name].append(rest[++i]);
            } else {
                // Reached at the end of the line or when another option follows: "--release
                // --dry-run" is refused here instead of taking "--dry-run" as the folder.
                throw Refusal{BadArguments, QStringLiteral("%1 needs a value").arg(name)};
            }
        } else if (syntax.listOptions.contains(name)) {
            if (args.options.contains(name))
                throw Refusal{BadArguments,
                              QStringLiteral("%1 given twice: give all its values after one %1").arg(name)};
            // Opens the list; the plain words that follow are appended under this name until the
            // next option.
            list = name;
            args.options[name]; // present, even with no value yet
            if (eq >= 0)
                args.options[name].append(arg.mid(eq + 1));
        } else {
            throw Refusal{BadArguments,
                          QStringLiteral("unknown option %1 (patchupdate --help lists them)").arg(name)};
        }
    }
    // An empty list option is not refused here: "--scripts" alone leaves a key without values for
    // the command to judge.
    return args;
}

// Tells unset from empty: nullopt when the variable does not exist, an empty string when it exists
// without content. passwordOf() and databasePassword() rely on that difference.
std::optional<QString> takeEnvironment(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    const QString value = qEnvironmentVariable(name);
    // Comes after the read, as the value is gone from this process once the variable is unset.
    qunsetenv(name);
    return value;
}

// A password given as VARIABLE or in the file VARIABLE_FILE names, as taken from the environment.
struct PasswordSource
{
    // Kept as a pointer, not copied, so it has to outlive the source; run() passes string
    // literals.
    const char* variable;
    std::optional<QString> value;
    // The path of the password file, not its content, which passwordOf() reads later.
    std::optional<QString> file;
};

// Takes both variables whether or not they make sense together. Judging that is left to
// passwordOf(), which run() calls inside its try block, where a Refusal can be reported.
PasswordSource takePasswordSource(const char* variable)
{
    PasswordSource source{variable, takeEnvironment(variable), std::nullopt};
    // The joined name is a temporary that lives until the end of this statement, long enough for
    // the call.
    source.file = takeEnvironment((QByteArray(variable) + "_FILE").constData());
    return source;
}

// The password of the source: the variable's value, or the first line of its file (a private
// file of this user). Both given at once is refused rather than one picked silently.
std::optional<QString> passwordOf(const PasswordSource& source)
{
    const QString fileVariable = QString::fromLatin1(source.variable) + QStringLiteral("_FILE");
    // May be nullopt or an empty string; neither is refused here, as a command may need no
    // password or find it stored.
    if (!source.file)
        return source.value;
    // Being set is enough: an empty password variable beside a file variable is refused as well.
    if (source.value)
        throw Refusal{BadArguments, QStringLiteral("both %1 and %2 are set: set one of them")
                                        .arg(QString::fromLatin1(source.variable), fileVariable)};
    // Declared outside the try block because the first line is cut from it afterwards.
    QByteArray bytes;
    try {
        // A password is short: anything over a few kilobytes is not one.
        bytes = PrivateFile::read(*source.file, 4096);
    } catch (const AppError& e) {
        throw Refusal{BadArguments,
                      QStringLiteral("%1: %2; the password was not read").arg(fileVariable, e.message())};
    }
    // The first line: an editor's closing line feed is not part of the password.
    const qsizetype end = bytes.indexOf('\n');
    // Drops a carriage return before the line feed as well. For "abc\r\nxyz" the line feed is at 4
    // and the byte before it is the carriage return, so 3 bytes remain: "abc". A line feed at 0
    // leaves nothing, and without any line feed the whole content counts.
    if (end >= 0)
        bytes.truncate(end > 0 && bytes[end - 1] == '\r' ? end - 1 : end);
    // An empty first line is refused even when later lines have text, since only the first one is
    // the password.
    if (bytes.isEmpty())
        throw Refusal{BadArguments,
                      QStringLiteral("%1: \"%2\" holds no password").arg(fileVariable, *source.file)};
    return QString::fromUtf8(bytes);
}

// The report must be writable before any work: a run whose result is lost is worse than none.
// Probed by creating a file beside it, as the atomic write will.
void refuseUnwritableReport(const QString& path)
{
    // Reached by "--report=", which is why run() tests for the option's presence and not for a
    // non-empty value.
    if (path.isEmpty())
        throw Refusal{BadArguments, QStringLiteral("--report needs a file name")};
    // Made absolute first, so that a bare name such as "r.json" gets the current directory as its
    // folder.
    const QFileInfo info(QFileInfo(path).absoluteFilePath());
    if (info.isDir())
        throw Refusal{BadArguments, QStringLiteral("--report %1 is a folder, not a file").arg(path)};
    const QString folder = info.absolutePath();
    // The folder is not created: a mistyped path is to be refused, not turned into a new
    // directory.
    if (!QFileInfo(folder).isDir())
        throw Refusal{
            BadArguments,
            QStringLiteral("--report %1: the folder %2 does not exist; nothing was done").arg(path, folder)};
    // A unique name from the template, so no existing file is touched; the probe removes itself
    // when it goes out of scope.
    QTemporaryFile probe(folder + QStringLiteral("/.pu-report-XXXXXX"));
    // The second test covers a report that already exists but is read-only, which creating a file
    // beside it would not reveal.
    if (!probe.open() || (info.exists() && !info.isWritable()))
        throw Refusal{
            BadArguments,
            QStringLiteral("--report %1 cannot be written in %2; nothing was done").arg(path, folder)};
}

// Keeps two failures apart: an unreadable file is refused here with its own message, while an
// absent one passes and shows up later as a missing setting. Callers run it before they read the
// store.
void refuseUnreadableSettings()
{
    const QFileInfo file(SettingsStore::filePath());
    if (file.exists() && !file.isReadable())
        throw Refusal{BadArguments,
                      QStringLiteral("The settings file %1 cannot be read").arg(file.filePath())};
}

} // namespace

// Decides between command and window from the raw arguments, so it needs no application object.
// Only the first argument counts: "apply" and "--version" give true, "-style" gives false, and no
// argument at all means the window.
bool wanted(int argc, char** argv)
{
    // Qt's own options ("-platform offscreen", "-style ...") start with one dash and go to the window
    // program; "-h" is the help, as everywhere.
    if (argc < 2)
        return false;
    const QByteArray first(argv[1]);
    return !first.startsWith('-') || first.startsWith("--") || first == "-h";
}

// Returning at all means yes. The Refusal passes up through the calling command, so a command has
// to call this before it changes anything for the message's "nothing was done" to hold.
void requireYes(const Arguments& args, const QString& question)
{
    if (!args.has(QStringLiteral("--yes")))
        throw Refusal{BadArguments, QStringLiteral("%1 asks \"%2\": give --yes to confirm; nothing was done")
                                        .arg(args.command, question)};
}

bool answer(const Arguments& args, JobReport::Question question)
{
    // Without a default case the compiler can warn when a new question is added. A flag the
    // command's syntax does not list can never be set, so such a question is answered no.
    switch (question) {
    case JobReport::Question::Confirm:
        return args.has(QStringLiteral("--yes"));
    case JobReport::Question::Unsigned:
        return args.has(QStringLiteral("--allow-unsigned"));
    case JobReport::Question::Older:
        return args.has(QStringLiteral("--allow-older"));
    }
    // A value outside the cases above counts as no, the answer that lets nothing through.
    return false;
}

// Whether the flag was absent or given empty makes no difference, since Arguments::value() returns
// an empty string for both. The settings file is looked at only when the flag gave nothing, so a
// fully specified command works without it.
QString connectionValue(const QString& value, const QString& key, const QString& flag, const QString& what)
{
    if (!value.isEmpty())
        return value;
    refuseUnreadableSettings();
    const QString stored = SettingsStore::read(key);
    // An empty stored value counts as not stored.
    if (stored.isEmpty())
        throw Refusal{BadArguments,
                      QStringLiteral("No %1: give %2 or store it with the window (\"%3\" in %4)")
                          .arg(what, flag, key, SettingsStore::filePath())};
    return stored;
}

QString databasePassword(const Arguments& args)
{
    // A variable that is set but empty does not mean an empty password; it falls through to the
    // stored one.
    if (args.password && !args.password->isEmpty())
        return *args.password;
    refuseUnreadableSettings();
    const QString key = QStringLiteral("cPassword");
    // The raw stored text is read as well as the password, because an empty result of
    // readPassword() alone could not tell "nothing stored" from "stored but unreadable".
    const QString stored = SettingsStore::read(key);
    if (stored.isEmpty())
        throw Refusal{BadArguments,
                      QStringLiteral("No password: set PATCHUPDATE_PASSWORD or store it with the "
                                     "window's Connect (\"%1\" in %2)")
                          .arg(key, SettingsStore::filePath())};
    const QString password = SettingsStore::readPassword(key);
    // Something protected is stored but gave nothing back, so the command stops here with the
    // reason instead of trying to log in with an empty password.
    if (password.isEmpty() && Secret::isProtected(stored))
        throw Refusal{BadArguments,
                      QStringLiteral("The password stored in %1 cannot be read by this user on this "
                                     "machine: store it again with the window or set "
                                     "PATCHUPDATE_PASSWORD")
                          .arg(SettingsStore::filePath())};
    return password;
}

// Does not throw a Refusal on a failed connection but returns null, leaving the caller to choose
// the exit status or go on to another database. The caller's refusal text is written only on
// failure.
std::unique_ptr<Connection> openDatabase(const ScriptLogin& login, CommandReport& report, QString& refusal)
{
    std::unique_ptr<Connection> connection;
    try {
        // The password comes first and the server last, the reverse of the order in which
        // databaseLogin() fills them.
        openConnection(connection, ConnectionString::databaseString(login.password, login.login,
                                                                    login.database, login.instance));
    } catch (const AppError& e) {
        report.error(Routine::OpenDSN, e);
        refusal = QStringLiteral("Error connection !!! %1").arg(e.message());
        return nullptr;
    }
    CommandReport::say(QStringLiteral("Connected"));
    return connection;
}

// The parts are resolved in turn and the first missing one throws, so with nothing stored the
// message is about the server. When --database was repeated, value() yields the last one.
ScriptLogin databaseLogin(const Arguments& args, CommandReport& report)
{
    ScriptLogin login;
    login.instance = connectionValue(args.value(QStringLiteral("--server")), QStringLiteral("cServer"),
                                     QStringLiteral("--server"), QStringLiteral("SQL Server name"));
    login.database = connectionValue(args.value(QStringLiteral("--database")), QStringLiteral("ConnTable"),
                                     QStringLiteral("--database"), QStringLiteral("database"));
    login.login = connectionValue(args.value(QStringLiteral("--login")), QStringLiteral("cLogin"),
                                  QStringLiteral("--login"), QStringLiteral("login"));
    login.password = databasePassword(args);
    // Set only once every part is known, so a refusal above leaves no half-filled "connection" in
    // the report.
    report.set(QStringLiteral("connection"), QJsonObject{{QStringLiteral("server"), login.instance},
                                                         {QStringLiteral("database"), login.database},
                                                         {QStringLiteral("login"), login.login}});
    return login;
}

// The result is keyed by the strings of scripts exactly as passed in, so the caller can look up
// its own entries. A script without an entry was not named by any --rerun.
QHash<QString, DatabaseScripts::Choice> rerunChoices(const Arguments& args, const QStringList& scripts)
{
    QHash<QString, DatabaseScripts::Choice> choices;
    for (const QString& wanted : args.values(QStringLiteral("--rerun"))) {
        // A relative path is taken from the current directory. The path is only made absolute,
        // without resolving links, so a script reached through a link matches by name but not by
        // path.
        const QString path = QFileInfo(wanted).absoluteFilePath();
        bool found = false;
        // Goes on after a hit because a name can fit several scripts: "--rerun X.SQL" selects both
        // a/x.sql and b/x.sql, while "--rerun a/x.sql" selects only the first.
        for (const QString& script : scripts) {
            const QFileInfo info(script);
            if (info.absoluteFilePath() == path ||
                info.fileName().compare(wanted, Qt::CaseInsensitive) == 0) {
                choices.insert(script, DatabaseScripts::Choice::Run);
                found = true;
            }
        }
        // One unmatched name discards all choices, including those already found for earlier
        // names.
        if (!found)
            throw Refusal{BadArguments, QStringLiteral("--rerun %1: no such script among the scripts to run; "
                                                       "nothing was done")
                                            .arg(wanted)};
    }
    return choices;
}

// Only a Refusal is caught here; any other exception a command lets out passes through to the
// caller.
int run(int argc, char** argv)
{
    // Has to exist before the calls to arguments() and applicationDirPath() below, which depend on
    // it.
    QCoreApplication application(argc, argv);
    // Ctrl-C, a shutdown or a closed terminal stops the command where it stands, cleanly.
    StopSignals::install();
    QCoreApplication::setApplicationName(QStringLiteral("Patch Release Update"));
    app().appFolder = QCoreApplication::applicationDirPath();

    const QStringList all = QCoreApplication::arguments().mid(1);
    // value() gives an empty string when there is no argument, where indexing would be out of
    // range.
    const QString command = all.value(0);
    // Handled before the syntax lookup, as these words are not commands and produce no report.
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        printHelp(stdout);
        return Done;
    }
    if (command == QLatin1String("--version")) {
        std::fputs(qPrintable(QStringLiteral("patchupdate %1\n").arg(productVersion())), stdout);
        return Done;
    }
    const std::optional<Syntax> syntax = syntaxOf(command);
    // Created before the command is known to be valid, so that even an unknown command ends
    // through report.finish().
    CommandReport report(syntax ? command : QStringLiteral("unknown"));
    // Taken out of the environment at once, so that no child process inherits them.
    const PasswordSource password = takePasswordSource("PATCHUPDATE_PASSWORD");
    const PasswordSource ftpPassword = takePasswordSource("PATCHUPDATE_FTP_PASSWORD");
    Arguments args;
    try {
        if (!syntax)
            throw Refusal{BadArguments,
                          QStringLiteral("unknown command %1 (patchupdate --help lists them)").arg(command)};
        // The command word itself is dropped; parse() sees only what follows it.
        args = parse(command, *syntax, all.mid(1));
        // Comes after parsing, so "apply --help" prints the text but "apply --bogus --help" is
        // refused for the unknown option. No report path or password is checked before it.
        if (args.has(QStringLiteral("--help"))) {
            printHelp(stdout);
            return Done;
        }
        // Asks for presence, as value() alone could not tell a missing --report from an empty one.
        if (args.options.contains(QStringLiteral("--report")))
            refuseUnwritableReport(args.value(QStringLiteral("--report")));
        // Follows the probe, so that only a path found writable becomes the destination, and
        // precedes the passwords, so that a refusal about a password file is finished with the
        // destination already set.
        report.setDestination(args.value(QStringLiteral("--report")), args.has(QStringLiteral("--json")));
        // Resolved for every command, even one that uses no password: a bad password file stops it
        // before any work.
        args.password = passwordOf(password);
        args.ftpPassword = passwordOf(ftpPassword);
        if (command == QLatin1String("apply"))
            return apply(args, report);
        if (command == QLatin1String("terminal"))
            return terminal(args, report);
        if (command == QLatin1String("download"))
            return download(args, report);
        if (command == QLatin1String("rollback"))
            return rollback(args, report);
        if (command == QLatin1String("history"))
            return history(args, report);
        if (command == QLatin1String("status"))
            return status(args, report);
        if (command == QLatin1String("unpack"))
            return unpack(args, report);
        if (command == QLatin1String("settings"))
            return settings(args, report);
        // Only "scripts" is left, as syntaxOf() accepted the name and the others returned above. A
        // command added to syntaxOf() needs its own branch before this line, or it would run
        // scripts().
        return scripts(args, report);
    } catch (const Refusal& refusal) {
        // The command name is put in front here, so the messages of a Refusal do not need to carry
        // it.
        return report.finish(refusal.code,
                             QStringLiteral("patchupdate %1: %2").arg(command, refusal.message));
    }
}

} // namespace CommandLine
