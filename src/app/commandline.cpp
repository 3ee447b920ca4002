#include "app/commandline.h"

#include "app/commandcontext.h"
#include "app/commandreport.h"
#include "platform/secret.h"
#include "platform/settingsstore.h"
#include "platform/stopsignals.h"
#include "shell/appvalues.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>

#include <cstdio>

namespace CommandLine {

namespace {

// The options of each command: the value options take one value ("--opt V" or "--opt=V"),
// a list option takes every value up to the next option.
struct Syntax
{
    QStringList flags;
    QStringList valueOptions;
    QStringList listOptions;
    bool positional = false;
};

const QStringList kCommon{QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--help")};

std::optional<Syntax> syntaxOf(const QString& command)
{
    const QString report = QStringLiteral("--report");
    const QString rerun = QStringLiteral("--rerun"); // a value option that may be repeated
    if (command == QLatin1String("apply"))
        return Syntax{
            kCommon + QStringList{QStringLiteral("--allow-unsigned"), QStringLiteral("--script-transaction")},
            {report, QStringLiteral("--release"), QStringLiteral("--server"), QStringLiteral("--database"),
             QStringLiteral("--login"), rerun},
            {},
            false};
    if (command == QLatin1String("terminal"))
        return Syntax{kCommon, {report, QStringLiteral("--from")}, {}, false};
    if (command == QLatin1String("download"))
        return Syntax{kCommon + QStringList{QStringLiteral("--all")},
                      {report, QStringLiteral("--overwrite"), QStringLiteral("--zip-password-env")},
                      {},
                      true};
    if (command == QLatin1String("scripts"))
        return Syntax{
            kCommon + QStringList{QStringLiteral("--all-databases"), QStringLiteral("--script-transaction")},
            {report, QStringLiteral("--database"), QStringLiteral("--server"), QStringLiteral("--login"),
             rerun},
            {QStringLiteral("--scripts")},
            false};
    if (command == QLatin1String("history"))
        return Syntax{kCommon + QStringList{QStringLiteral("--mark-applied")},
                      {report, QStringLiteral("--release"), QStringLiteral("--server"),
                       QStringLiteral("--database"), QStringLiteral("--login")},
                      {},
                      false};
    if (command == QLatin1String("rollback"))
        return Syntax{kCommon + QStringList{QStringLiteral("--list")}, {report}, {}, true};
    return std::nullopt;
}

const char kHelp[] = R"(Usage: patchupdate                 the window program
       patchupdate COMMAND [OPTIONS]   the same work without a window

Commands:
  apply --release DIR [--server S --database D --login L] [--rerun SCRIPT]...
        Update Server: copies the release's files into the application folder
        and runs its scripts. Without connection flags: the stored settings.
        With release keys set, every file it would copy or run is first checked
        against the release's release.sig; a release without one is refused
        unless --allow-unsigned.
        A script the database's history shows as already applied (or
        interrupted) is skipped with its line; --rerun SCRIPT (a file name or
        path, as often as needed) runs it again. --script-transaction (or
        ScriptTransaction=1 in the settings) runs each script all-or-nothing.
  terminal [--from PATH]
        Update Terminal: copies the terminal's system files from the server
        path (default: the stored one), then stores the path.
  download [--all | NAME...] [--overwrite=all|none] [--zip-password-env VAR]
        Remote Download with the FTP settings of PatchSetup.ini: downloads the
        named archives (or all listed ones) into PatchRelease and extracts them.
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

Options of every command:
  --yes            answers the confirmation the window asks ("Confirm to
                   Execute ?", "Start Download ", "Start Execute Script ?",
                   "Record as applied", the restore question of rollback);
                   without it the command refuses and changes nothing
  --report FILE    writes the JSON report to FILE
  --json           writes the JSON report to standard output
  --help           this text
Progress lines go to standard error.

  --overwrite=all|none   the answer to "Overwrite NAME?" during an extraction
  --zip-password-env VAR the password of an encrypted archive is in VAR

Passwords never come from the command line: the database password is
PATCHUPDATE_PASSWORD or the one stored protected for this user by the
window's Connect; the FTP password is PATCHUPDATE_FTP_PASSWORD or the one in
PatchSetup.ini.

One update at a time: apply, terminal, download, scripts,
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

void printHelp(std::FILE* to)
{
    std::fputs(kHelp, to);
    std::fflush(to);
}

bool isPasswordOption(const QString& arg)
{
    const QString name = arg.section(u'=', 0, 0).toLower();
    return name == QLatin1String("-p") || name.startsWith(QLatin1String("--password")) ||
           name.startsWith(QLatin1String("--ftp-password")) || name == QLatin1String("--zip-password") ||
           name == QLatin1String("--pass");
}

// The arguments after the command name; a Refusal for anything it does not know.
Arguments parse(const QString& command, const Syntax& syntax, const QStringList& rest)
{
    Arguments args;
    args.command = command;
    QString list; // the list option whose values are being read
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString& arg = rest[i];
        if (isPasswordOption(arg))
            throw Refusal{BadArguments,
                          QStringLiteral("%1: passwords are never taken from the command line; set "
                                         "PATCHUPDATE_PASSWORD (PATCHUPDATE_FTP_PASSWORD for FTP) or "
                                         "store the password with the window")
                              .arg(arg.section(u'=', 0, 0))};
        if (!arg.startsWith(QLatin1String("--")) || arg == QLatin1String("--")) {
            if (!list.isEmpty())
                args.options[list].append(arg);
            else if (syntax.positional)
                args.positional.append(arg);
            else
                throw Refusal{BadArguments, QStringLiteral("unexpected argument %1").arg(arg)};
            continue;
        }
        list.clear();
        const qsizetype eq = arg.indexOf(u'=');
        const QString name = eq < 0 ? arg : arg.left(eq);
        if (syntax.flags.contains(name)) {
            if (eq >= 0)
                throw Refusal{BadArguments, QStringLiteral("%1 takes no value").arg(name)};
            args.flags.insert(name);
        } else if (syntax.valueOptions.contains(name)) {
            if (eq >= 0) {
                args.options[name].append(arg.mid(eq + 1));
            } else if (i + 1 < rest.size() && !rest[i + 1].startsWith(QLatin1String("--"))) {
                args.options[name].append(rest[++i]);
            } else {
                throw Refusal{BadArguments, QStringLiteral("%1 needs a value").arg(name)};
            }
        } else if (syntax.listOptions.contains(name)) {
            list = name;
            args.options[name]; // present, even with no value yet
            if (eq >= 0)
                args.options[name].append(arg.mid(eq + 1));
        } else {
            throw Refusal{BadArguments,
                          QStringLiteral("unknown option %1 (patchupdate --help lists them)").arg(name)};
        }
    }
    return args;
}

std::optional<QString> takeEnvironment(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    const QString value = qEnvironmentVariable(name);
    qunsetenv(name);
    return value;
}

void refuseUnreadableSettings()
{
    const QFileInfo file(SettingsStore::filePath());
    if (file.exists() && !file.isReadable())
        throw Refusal{BadArguments,
                      QStringLiteral("The settings file %1 cannot be read").arg(file.filePath())};
}

} // namespace

bool wanted(int argc, char** argv)
{
    // Qt's own options ("-platform offscreen", "-style ...") start with one dash and go to the window
    // program.
    if (argc < 2)
        return false;
    const QByteArray first(argv[1]);
    return !first.startsWith('-') || first.startsWith("--");
}

void requireYes(const Arguments& args, const QString& question)
{
    if (!args.has(QStringLiteral("--yes")))
        throw Refusal{BadArguments, QStringLiteral("%1 asks \"%2\": give --yes to confirm; nothing was done")
                                        .arg(args.command, question)};
}

QString connectionValue(const QString& value, const QString& key, const QString& flag, const QString& what)
{
    if (!value.isEmpty())
        return value;
    refuseUnreadableSettings();
    const QString stored = SettingsStore::read(key);
    if (stored.isEmpty())
        throw Refusal{BadArguments,
                      QStringLiteral("No %1: give %2 or store it with the window (\"%3\" in %4)")
                          .arg(what, flag, key, SettingsStore::filePath())};
    return stored;
}

QString databasePassword(const Arguments& args)
{
    if (args.password && !args.password->isEmpty())
        return *args.password;
    refuseUnreadableSettings();
    const QString key = QStringLiteral("cPassword");
    const QString stored = SettingsStore::read(key);
    if (stored.isEmpty())
        throw Refusal{BadArguments,
                      QStringLiteral("No password: set PATCHUPDATE_PASSWORD or store it with the "
                                     "window's Connect (\"%1\" in %2)")
                          .arg(key, SettingsStore::filePath())};
    const QString password = SettingsStore::readPassword(key);
    if (password.isEmpty() && Secret::isProtected(stored))
        throw Refusal{BadArguments,
                      QStringLiteral("The password stored in %1 cannot be read by this user on this "
                                     "machine: store it again with the window or set "
                                     "PATCHUPDATE_PASSWORD")
                          .arg(SettingsStore::filePath())};
    return password;
}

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
    report.set(QStringLiteral("connection"), QJsonObject{{QStringLiteral("server"), login.instance},
                                                         {QStringLiteral("database"), login.database},
                                                         {QStringLiteral("login"), login.login}});
    return login;
}

QHash<QString, DatabaseScripts::Choice> rerunChoices(const Arguments& args, const QStringList& scripts)
{
    QHash<QString, DatabaseScripts::Choice> choices;
    for (const QString& wanted : args.values(QStringLiteral("--rerun"))) {
        const QString path = QFileInfo(wanted).absoluteFilePath();
        bool found = false;
        for (const QString& script : scripts) {
            const QFileInfo info(script);
            if (info.absoluteFilePath() == path ||
                info.fileName().compare(wanted, Qt::CaseInsensitive) == 0) {
                choices.insert(script, DatabaseScripts::Choice::Run);
                found = true;
            }
        }
        if (!found)
            throw Refusal{BadArguments, QStringLiteral("--rerun %1: no such script among the scripts to run; "
                                                       "nothing was done")
                                            .arg(wanted)};
    }
    return choices;
}

int run(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Ctrl-C, a shutdown or a closed terminal stops the command where it stands, cleanly.
    StopSignals::install();
    QCoreApplication::setApplicationName(QStringLiteral("Patch Release Update"));
    app().appFolder = QCoreApplication::applicationDirPath();

    const QStringList all = QCoreApplication::arguments().mid(1);
    const QString command = all.value(0);
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        printHelp(stdout);
        return Done;
    }
    const std::optional<Syntax> syntax = syntaxOf(command);
    CommandReport report(syntax ? command : QStringLiteral("unknown"));
    Arguments args;
    args.password = takeEnvironment("PATCHUPDATE_PASSWORD");
    args.ftpPassword = takeEnvironment("PATCHUPDATE_FTP_PASSWORD");
    try {
        if (!syntax)
            throw Refusal{BadArguments,
                          QStringLiteral("unknown command %1 (patchupdate --help lists them)").arg(command)};
        const std::optional<QString> password = args.password, ftpPassword = args.ftpPassword;
        args = parse(command, *syntax, all.mid(1));
        args.password = password;
        args.ftpPassword = ftpPassword;
        if (args.has(QStringLiteral("--help"))) {
            printHelp(stdout);
            return Done;
        }
        report.setDestination(args.value(QStringLiteral("--report")), args.has(QStringLiteral("--json")));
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
        return scripts(args, report);
    } catch (const Refusal& refusal) {
        return report.finish(refusal.code,
                             QStringLiteral("patchupdate %1: %2").arg(command, refusal.message));
    }
}

} // namespace CommandLine
