// The Ansible rollout for real: ansible-playbook over six simulated stores on this
// machine (local connection), each an application folder with its own copy of the
// program and the query tool and a settings store of its own, six databases on one
// SQL Server stand-in.
#include "platform/settingsstore.h"
#include "support/coretest.h"
#include "support/tdsserver.h"
#include "support/testenv.h"
#include "support/toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Plays the Ansible playbooks against simulated hosts and checks what they leave behind: exit
// status, printed output, JSON reports, installed files and database rows. A test builds its hosts
// under a temporary folder, describes them through localHost, and hands the inventory to play,
// whose merged output changedOf and the text checks then search. The tests that use a database
// also store a login for each host, and XDG_CONFIG_HOME must already name that host's config
// folder when they do, because the playbook run is pointed to the same folder. Where a test plays
// more than once, the later runs build on the files and reports of the earlier ones, so their
// order matters.
class Rollout : public CoreTest
{
};

// Text that does not parse gives an empty object, not an error: outcome then reads as an empty
// string, and toInt() gives 0, which is also the exit code of success. The store loop therefore
// compares version with 1 as well, which an empty object cannot meet.
QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

// The recap's "changed=N" of host in an ansible-playbook output; -1 when the host has no line.
int changedOf(const QString& output, const QString& host)
{
    // The leading newline ties the host to the start of a line, and only blanks may stand before
    // the colon, so till1 does not match a line for till10. The dot does not cross a line break,
    // so the number comes from the host's own line: "till1 : ok=5 changed=2" gives 2.
    const QRegularExpression line(
        QStringLiteral("\\n%1\\s+:.*changed=(\\d+)").arg(QRegularExpression::escape(host)));
    const QRegularExpressionMatch m = line.match(output);
    // Keeping "no line" apart from 0 matters to the checks for an unchanged host: a run that ended
    // before its recap gives -1 and cannot pass as one that changed nothing.
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

struct Played
{
    // Stays -1 when the playbook could not be started, ran out of time or crashed. That also
    // counts as non-zero, so the tests look at reports and output besides the exit code.
    int exitCode = -1;
    QString output;
};

// Runs one playbook of deploy/ansible over inventory, with its temporary files under work.
Played play(const QString& ansible, const QString& playbook, const QString& work,
            const QJsonObject& inventory, const QJsonObject& extra, const QStringList& more = {})
{
    // JSON is accepted where Ansible reads YAML, so the object can be written out as it is. Each
    // call replaces the inventory of the call before.
    writeFile(work + "/inventory.yml", QJsonDocument(inventory).toJson());
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A value in the calling shell would be inherited by the playbook, and the result would then
    // depend on who starts the tests. The logins meant here are the ones written through
    // SettingsStore.
    env.remove("PATCHUPDATE_PASSWORD");
    // Ansible would otherwise put its temporary files under the user's home; here they go away
    // with the test's folder.
    env.insert("ANSIBLE_LOCAL_TEMP", work + "/ansible/local");
    env.insert("ANSIBLE_REMOTE_TEMP", work + "/ansible/remote");
    // Colour codes in the middle of a line would break the plain text searches in the output.
    env.insert("ANSIBLE_NOCOLOR", "1");
    env.insert("ANSIBLE_RETRY_FILES_ENABLED", "false");
    env.insert("ANSIBLE_LOCALHOST_WARNING", "false");
    env.insert("ANSIBLE_FORKS", "2");
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(work);
    // One stream for both channels, so a message is found whichever of the two Ansible printed it
    // to.
    run.setProcessChannelMode(QProcess::MergedChannels);
    // The extra variables travel as one JSON argument, which keeps numbers and booleans typed,
    // where key=value pairs would arrive as strings. They outrank anything the inventory sets, so
    // a value that differs from host to host has to stay out of them.
    run.start(ansible, QStringList{"-i", work + "/inventory.yml",
                                   QStringLiteral(PU_SOURCE_DIR "/deploy/ansible/") + playbook, "-e",
                                   QString::fromUtf8(QJsonDocument(extra).toJson(QJsonDocument::Compact))} +
                           more);
    Played played;
    // Up to four minutes. After a timeout the output so far is still read for the failure message,
    // and the process is killed when run goes out of scope. An exit code is meaningful only after
    // a normal exit, hence the second test.
    if (run.waitForFinished(240000))
        played.exitCode = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    played.output = QString::fromUtf8(run.readAll());
    return played;
}

// Variables of one host. The local connection needs no SSH, and naming the interpreter spares
// Ansible the search for one. config must be the folder that was in XDG_CONFIG_HOME when the
// host's settings were written, or the program would not find its login.
QJsonObject localHost(const QString& appFolder, const QString& config)
{
    return {{"ansible_connection", "local"},
            {"ansible_python_interpreter", "/usr/bin/python3"},
            {"patch_release_become", false},
            {"patch_release_app_folder", appFolder},
            {"patch_release_environment", QJsonObject{{"XDG_CONFIG_HOME", config}}}};
}

} // namespace

// Six stores in batches of two with a limit of 40 percent: store1 and store2 pass, then store4
// fails beside store3. One of two is 50 percent, over the limit, so store5 and store6 are never
// begun.
TEST_F(Rollout, StopsAfterTheBatchWhereTooManyStoresFailed)
{
    const QString ansible = QStandardPaths::findExecutable("ansible-playbook");
    if (ansible.isEmpty())
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup installs Debian's ansible-core)";

    // The same names serve as host, database, ConnTable value and folder, so one index finds a
    // store everywhere.
    QJsonArray databases;
    for (int i = 1; i <= 6; ++i)
        databases.append(QJsonObject{{"name", QStringLiteral("store%1").arg(i)}});
    TdsTestServer server(QString::fromUtf8(
        QJsonDocument(
            QJsonObject{{"logins", QJsonArray{QJsonObject{{"name", "sa"}, {"password", "Tilo_Test1"}}}},
                        {"databases", databases}})
            .toJson()));
    ASSERT_TRUE(server.started()) << server.error().toStdString();

    QTemporaryDir root;
    // The blank in the folder name has to survive the paths and arguments the playbook builds.
    const QString release = root.filePath("releases/Release 7.1");
    writeFile(release + "/ScriptUpdate/01_price.sql",
              "CREATE TABLE price (id INT, amount INT)\nGO\nINSERT INTO price VALUES (71, 710)\nGO\n");
    writeFile(release + "/SystemFile/TILO.INI", "[7.1]");
    const QString broken = root.filePath("releases/broken");
    // The misspelt TABEL is what the server rejects; otherwise this release has the same shape as
    // the good one, down to TILO.INI.
    writeFile(broken + "/ScriptUpdate/01_price.sql", "CREATE TABEL price (id INT)\nGO\n");
    writeFile(broken + "/SystemFile/TILO.INI", "[7.1]");

    QJsonObject hosts;
    for (int i = 1; i <= 6; ++i) {
        const QString store = root.filePath(QStringLiteral("store%1").arg(i));
        const QString appFolder = store + "/app";
        const QString config = store + "/config";
        // QFile::copy does not create folders, so this comes first. The copies keep their
        // permissions and stay executable.
        ASSERT_TRUE(QDir().mkpath(appFolder));
        ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/patchupdate", appFolder + "/patchupdate"));
        ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/OSQL", appFolder + "/OSQL"));
        // Each store's user has stored its login with the window: the password protected.
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        // Written only after XDG_CONFIG_HOME has moved, so each pass fills the store of its own
        // host. ConnTable is what leads each store to its own database.
        SettingsStore::write("cServer", server.instance());
        SettingsStore::write("ConnTable", QStringLiteral("store%1").arg(i));
        SettingsStore::write("cLogin", "sa");
        SettingsStore::writePassword("cPassword", "Tilo_Test1");
        QJsonObject host = localHost(appFolder, config);
        if (i == 4) {
            // A host variable outranks the group's patch_release_source set under all below, so
            // store4 alone gets this release.
            host.insert("patch_release_source", broken);
            // All-or-nothing at this store: the failed script leaves nothing and says so.
            host.insert("patch_release_script_transaction", true);
        }
        // QJsonObject keeps its keys sorted, so the inventory lists store1 to store6 in order and
        // the batches are 1 and 2, 3 and 4, 5 and 6.
        hosts.insert(QStringLiteral("store%1").arg(i), host);
    }
    const QJsonObject inventory{
        {"all", QJsonObject{{"vars", QJsonObject{{"patch_release_name", "Release 7.1"},
                                                 {"patch_release_source", release}}},
                            {"children", QJsonObject{{"store_servers", QJsonObject{{"hosts", hosts}}}}}}}};
    const QString reports = root.filePath("reports");
    const Played run = play(ansible, "rollout.yml", root.path(), inventory,
                            {{"patch_release_batch_size", 2},
                             {"patch_release_max_fail_percentage", 40},
                             {"patch_release_report_dir", reports}});
    const QString& output = run.output;
    SCOPED_TRACE(output.toStdString());
    // One failed host is enough for ansible-playbook to exit non-zero, though three stores
    // succeeded.
    EXPECT_NE(run.exitCode, 0);

    // The first batch succeeded, the second failed at store4 and the rollout stopped there.
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        const QString store = QStringLiteral("store%1").arg(i);
        const QString reportFile = reports + u'/' + store + ".json";
        if (i >= 5) {
            EXPECT_FALSE(QFileInfo::exists(reportFile));
            EXPECT_FALSE(QFileInfo::exists(root.filePath(store + "/app/PatchRelease")));
            QString error;
            // The query has to fail because the table does not exist. An empty result would not
            // do: it could also come from a table that was created and left without rows.
            server.sqlite(store, "SELECT * FROM price", &error);
            EXPECT_FALSE(error.isEmpty()) << "the last batch did not run";
            continue;
        }
        const QJsonObject report = readJson(reportFile);
        EXPECT_EQ(report.value("version").toInt(), 1);
        EXPECT_EQ(report.value("applicationFolder").toString(), root.filePath(store + "/app"));
        // Holds for store4 too: its script is rolled back, yet the release's file is in the
        // application folder.
        EXPECT_EQ(readFile(root.filePath(store + "/app/TILO.INI")), "[7.1]");
        if (i == 4) {
            EXPECT_EQ(report.value("exitCode").toInt(), 1);
            EXPECT_EQ(report.value("scripts").toArray()[0].toObject().value("result").toString(),
                      "rolledback");
            EXPECT_TRUE(output.contains("store4: exit status 1 (failed)")) << "the failure says why";
            EXPECT_TRUE(output.contains("Failed: 01_price.sql"));
        } else {
            EXPECT_EQ(report.value("exitCode").toInt(), 0);
            const QJsonArray rows = server.sqlite(store, "SELECT id, amount FROM price");
            // Stops here if the count is wrong, since the next line indexes the first row. Rows
            // are arrays in the order of the selected columns, so element 0 is id.
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(rows[0].toArray()[0].toInt(), 71);
        }
    }
}

// Three runs over the same two tills: the first installs 7.1, the second only previews 7.2, and
// the third finds server and till1 equal again. No database takes part and no login is stored.
TEST_F(Rollout, TillsAreRefreshedFromTheirServerPath)
{
    const QString ansible = QStandardPaths::findExecutable("ansible-playbook");
    if (ansible.isEmpty())
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup installs Debian's ansible-core)";

    QTemporaryDir root;
    writeFile(root.filePath("server/DRIVER.INI"), "[driver 7.1]");
    QJsonObject hosts;
    for (const char* till : {"till1", "till2"}) {
        const QString appFolder = root.filePath(QString::fromLatin1(till) + "/app");
        ASSERT_TRUE(QDir().mkpath(appFolder));
        ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/patchupdate", appFolder + "/patchupdate"));
        QJsonObject host = localHost(appFolder, root.filePath(QString::fromLatin1(till) + "/config"));
        // till2's server path is not there: refused, the host failed, the other till done.
        host.insert("patch_release_server_path",
                    root.filePath(till == QLatin1String("till1") ? "server" : "gone"));
        hosts.insert(till, host);
    }
    const QJsonObject tills{{"tills", QJsonObject{{"hosts", hosts}}}};
    // With the limit at 100 percent the failure of till2 cannot stop the play, as a share of
    // failed hosts never exceeds it.
    const Played run = play(
        ansible, "tills.yml", root.path(), {{"all", QJsonObject{{"children", tills}}}},
        {{"patch_release_max_fail_percentage", 100}, {"patch_release_report_dir", root.filePath("reports")}});
    SCOPED_TRACE(run.output.toStdString());
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(readFile(root.filePath("till1/app/DRIVER.INI")), "[driver 7.1]");
    EXPECT_EQ(readJson(root.filePath("reports/till1.json")).value("outcome").toString(), "done");
    EXPECT_EQ(readJson(root.filePath("reports/till2.json")).value("outcome").toString(), "bad-arguments");
    EXPECT_TRUE(run.output.contains("till2: exit status 2 (bad-arguments)"));
    // Also rules out -1, so till1 must have a recap line.
    EXPECT_GT(changedOf(run.output, "till1"), 0);

    // Check mode says what would change and copies nothing; a second run changes nothing.
    writeFile(root.filePath("server/DRIVER.INI"), "[driver 7.2]");
    const Played checked = play(
        ansible, "tills.yml", root.path(), {{"all", QJsonObject{{"children", tills}}}},
        {{"patch_release_max_fail_percentage", 100}, {"patch_release_report_dir", root.filePath("reports")}},
        {"--check", "--diff"});
    EXPECT_GT(changedOf(checked.output, "till1"), 0) << checked.output.toStdString();
    EXPECT_TRUE(checked.output.contains("+[driver 7.2]")) << checked.output.toStdString();
    // Still the file of the first run, although the server holds 7.2 by now. The third run depends
    // on this.
    EXPECT_EQ(readFile(root.filePath("till1/app/DRIVER.INI")), "[driver 7.1]");
    // Puts the server back to what till1 has. The file is newly written, so the 0 expected below
    // means that equal content counts as unchanged even under a later modification time.
    writeFile(root.filePath("server/DRIVER.INI"), "[driver 7.1]");
    const Played again = play(
        ansible, "tills.yml", root.path(), {{"all", QJsonObject{{"children", tills}}}},
        {{"patch_release_max_fail_percentage", 100}, {"patch_release_report_dir", root.filePath("reports")}});
    EXPECT_EQ(changedOf(again.output, "till1"), 0) << again.output.toStdString();
}

namespace {

// The page as a real browser reads it: Debian's Chromium, headless, with its network features off.
QString browserDom(const QString& page, const QString& profile)
{
    // An empty result stands for a missing browser as well as for a timeout; the caller looks for
    // chromium itself to tell the two apart.
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
        return {};
    // A profile folder of its own keeps the run apart from a browser the user may have open and
    // from that browser's settings.
    QStringList args{"--headless",
                     "--disable-gpu",
                     "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--user-data-dir=" + profile};
    // Chromium refuses to start as root with its sandbox on, which is the usual case in a
    // container.
    if (geteuid() == 0)
        args << "--no-sandbox";
    // Prints the document after loading, so what a script in the page builds is included. The URL
    // form also escapes blanks in the path.
    args << "--dump-dom" << QUrl::fromLocalFile(page).toString();
    QProcess p;
    p.start(chromium, args);
    if (!p.waitForFinished(60000))
        return {};
    // Standard output only: the browser's log lines go to the error channel and would mix with the
    // page.
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// Six stores, of which only ok can succeed, go through five runs: check mode, the real rollout,
// the same again, check mode over an edited file, and a run that repairs it. Each run starts from
// what the one before left at the stores.
TEST_F(Rollout, EveryOutcomeReachesTheSummaryAndASecondRunChangesNothing)
{
    const QString ansible = QStandardPaths::findExecutable("ansible-playbook");
    if (ansible.isEmpty())
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup installs Debian's ansible-core)";
    const QStringList names{"ok", "wronglogin", "locked", "edited", "rejected", "killed"};
    QJsonArray databases;
    for (const QString& n : names)
        databases.append(QJsonObject{{"name", n}});
    TdsTestServer server(QString::fromUtf8(
        QJsonDocument(
            QJsonObject{{"logins", QJsonArray{QJsonObject{{"name", "sa"}, {"password", "Tilo_Test1"}}}},
                        {"databases", databases}})
            .toJson()));
    ASSERT_TRUE(server.started()) << server.error().toStdString();

    QTemporaryDir root;
    const QString release = root.filePath("releases/Release 7.1");
    writeFile(release + "/ScriptUpdate/01_price.sql", "CREATE TABLE price (id INT)\nGO\n");
    writeFile(release + "/ScriptUpdate/02_rows.ts", "<INSERT INTO price VALUES (71)>\n");
    writeFile(release + "/SystemFile/TILO.INI", "[7.1]");
    const QString rejected = root.filePath("releases/Release 7.2");
    // The GO after the first CREATE ends a batch, so the table exists when the second CREATE runs
    // and is refused with 2714. The .ts file beside it fails with 208 on an unknown table, so the
    // store reports errors from both kinds of script.
    writeFile(rejected + "/ScriptUpdate/00_price.sql",
              "CREATE TABLE price (id INT)\nGO\nCREATE TABLE price (id INT)\nGO\n");
    writeFile(rejected + "/ScriptUpdate/01_rows.ts", "<INSERT INTO nowhere VALUES (72)>\n");
    // A signed archive that was edited after signing.
    const QString keyFile = root.filePath("release.key");
    // What keygen prints is kept: trimmed, it becomes the patch_release_keys of the store named
    // edited.
    const ToolRun key = patchsign({"keygen", keyFile});
    ASSERT_EQ(key.code, 0) << key.err.toStdString();
    const QString edited = root.filePath("releases/Release73.zip");
    writeFile(root.filePath("pack/Release 7.3/SystemFile/TILO.INI"), "[7.3]");
    // Run from inside pack, so that the entries start with "Release 7.3/" and not with the
    // temporary path.
    ASSERT_EQ(runTool("zip", {"-q", "-r", edited, "Release 7.3"}, root.filePath("pack")).code, 0);
    ASSERT_EQ(patchsign({"sign", "--key", keyFile, "--sequence", "73", edited}).code, 0);
    writeFile(root.filePath("pack/Release 7.3/SystemFile/EXTRA.INI"), "[not signed]");
    // zip adds to an archive that is already there, so EXTRA.INI joins the signed content instead
    // of a new archive taking its place.
    ASSERT_EQ(runTool("zip", {"-q", "-r", edited, "Release 7.3"}, root.filePath("pack")).code, 0);

    QJsonObject hosts;
    for (const QString& n : names) {
        const QString appFolder = root.filePath(n + "/app");
        const QString config = root.filePath(n + "/config");
        ASSERT_TRUE(QDir().mkpath(appFolder));
        if (n == "killed") {
            // A program that dies before it can say anything.
            writeFile(appFolder + "/patchupdate", "#!/bin/sh\nkill -9 $$\n");
            // A script has to be readable as well as executable for the shell to run it. It kills
            // itself with signal 9, which the playbook later reports as exit status -9.
            QFile::setPermissions(appFolder + "/patchupdate", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        } else {
            ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/patchupdate", appFolder + "/patchupdate"));
        }
        ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/OSQL", appFolder + "/OSQL"));
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        SettingsStore::write("cServer", server.instance());
        SettingsStore::write("ConnTable", n);
        SettingsStore::write("cLogin", "sa");
        // The server knows one login, sa with Tilo_Test1, so this store is turned away at
        // connecting, before a script could run.
        SettingsStore::writePassword("cPassword", n == "wronglogin" ? "not the password" : "Tilo_Test1");
        QJsonObject host = localHost(appFolder, config);
        // Chosen for each host, with no default in the inventory: four of the six stores share the
        // good release.
        host.insert("patch_release_source", n == "rejected" ? rejected : n == "edited" ? edited : release);
        if (n == "edited")
            host.insert("patch_release_keys", key.out.trimmed());
        hosts.insert(n, host);
    }
    const QJsonObject inventory{
        {"all", QJsonObject{{"children", QJsonObject{{"store_servers", QJsonObject{{"hosts", hosts}}}}}}}};
    const QString reports = root.filePath("reports");
    // A report left by an earlier rollout must not pass for this one.
    for (const char* stale : {"wronglogin", "killed"})
        writeFile(reports + u'/' + stale + ".json", R"({"version": 1, "outcome": "done", "exitCode": 0})");
    QProcess holder;
    // flock creates the lock file if needed and holds it as long as sleep runs. The application
    // folder must exist by now, which the loop above has seen to.
    holder.start("flock", {"--exclusive", root.filePath("locked/app/PatchUpdate.lock"), "sleep", "120"});
    ASSERT_TRUE(holder.waitForStarted());
    // waitForStarted tells only that the process runs, not that it has the lock yet.
    QThread::msleep(300);

    // Sorted by name, the first batch is edited, killed, locked, ok and rejected. Four of these
    // five fail, 80 percent, which is not over 100, so wronglogin still gets its turn in the
    // second batch.
    const QJsonObject extra{{"patch_release_batch_size", 5},
                            {"patch_release_max_fail_percentage", 100},
                            {"patch_release_report_dir", reports}};

    // Check mode first: every check at each store, nothing written there.
    const Played checked = play(ansible, "rollout.yml", root.path(), inventory, extra, {"--check", "--diff"});
    EXPECT_GT(changedOf(checked.output, "ok"), 0) << checked.output.toStdString();
    EXPECT_TRUE(checked.output.contains("locked: exit status 4 (refused)")) << checked.output.toStdString();
    // A release not yet in place is previewed from a copy of its own: each file and script.
    EXPECT_TRUE(checked.output.contains("--- before: TILO.INI (absent)")) << checked.output.toStdString();
    EXPECT_TRUE(checked.output.contains("+01_price.sql: run by this update")) << checked.output.toStdString();
    EXPECT_TRUE(checked.output.contains("wronglogin: exit status 3 (not-connected)"))
        << "a store the real run cannot log in to fails in check mode too";
    // The preview must leave neither the unpacked release nor its file behind, or the first real
    // run would no longer start from an untouched store.
    EXPECT_FALSE(QFileInfo::exists(root.filePath("ok/app/PatchRelease/Release 7.1")));
    EXPECT_FALSE(QFileInfo::exists(root.filePath("ok/app/TILO.INI")));
    EXPECT_EQ(readFile(reports + "/wronglogin.json"), R"({"version": 1, "outcome": "done", "exitCode": 0})")
        << "nothing is written on the controller either";
    const Played first = play(ansible, "rollout.yml", root.path(), inventory, extra);
    SCOPED_TRACE(first.output.toStdString());
    EXPECT_NE(first.exitCode, 0);
    EXPECT_EQ(readJson(reports + "/ok.json").value("outcome").toString(), "done");
    EXPECT_EQ(readJson(reports + "/wronglogin.json").value("outcome").toString(), "not-connected");
    // The same outcome has two causes here: at locked the held lock, at edited the archive that no
    // longer matches its signature.
    EXPECT_EQ(readJson(reports + "/locked.json").value("outcome").toString(), "refused");
    EXPECT_EQ(readJson(reports + "/edited.json").value("outcome").toString(), "refused");
    EXPECT_EQ(readJson(reports + "/rejected.json").value("outcome").toString(), "failed");
    EXPECT_EQ(readFile(root.filePath("ok/app/TILO.INI")), "[7.1]");
    // The refusal comes before anything is unpacked into the store's folder.
    EXPECT_FALSE(QFileInfo::exists(root.filePath("edited/app/PatchRelease/Release 7.3")));
    EXPECT_TRUE(first.output.contains("rejected: exit status 1 (failed)")) << "the failure says why";
    EXPECT_TRUE(first.output.contains("Error 208 in EzInsertFile")) << "with the server's message";
    const QString exists = "Msg 2714: There is already an object named 'price' in the database.";
    EXPECT_TRUE(first.output.contains("Failed: 00_price.sql (" + exists + ")"))
        << "the query tool's message too, not only in the store's run log";
    // Dropping 10 characters removes "Msg 2714: ", so the report is compared with the bare message
    // text.
    EXPECT_EQ(readJson(reports + "/rejected.json").value("scripts")[0]["messages"][0]["message"].toString(),
              exists.mid(10));
    EXPECT_FALSE(QFileInfo::exists(reports + "/killed.json")) << "no report of an earlier run stays";
    EXPECT_TRUE(first.output.contains(
        "killed: no report from this run: the program ended without one (exit status -9)"));

    // The summary: one row a store, the failed ones first, each with why.
    const QStringList csv = QString::fromUtf8(readFile(reports + "/summary.csv")).trimmed().split('\n');
    // The heading and six stores. A line break inside a message would raise the count, and the
    // rows are addressed by index below.
    ASSERT_EQ(csv.size(), 7) << csv.join('\n').toStdString();
    EXPECT_TRUE(csv[0].startsWith("store,release,sequence,outcome,changed,scripts,seconds,message"));
    QStringList order;
    for (const QString& row : csv.mid(1))
        order << row.section(',', 0, 0).remove('"');
    // Failed stores come first, by name, then the one that is done. This fixes the indexes used
    // next: 2 is killed, 4 is rejected and 6 is ok.
    EXPECT_EQ(order, (QStringList{"edited", "killed", "locked", "rejected", "wronglogin", "ok"}));
    EXPECT_TRUE(csv[2].contains("\"no report\"")) << csv[2].toStdString();
    EXPECT_TRUE(csv[4].contains("01_rows.ts: failed (208")) << csv[4].toStdString();
    EXPECT_TRUE(csv[4].contains("00_price.sql: failed (" + exists + ")")) << csv[4].toStdString();
    // The columns from release to changed; sequence is empty, as this release is a plain folder
    // that was never signed with one.
    EXPECT_TRUE(csv[6].contains("\"Release 7.1\",\"\",\"done\",\"true\"")) << csv[6].toStdString();

    QTemporaryDir profile;
    const QString dom = browserDom(reports + "/summary.html", profile.path());
    if (QStandardPaths::findExecutable("chromium").isEmpty()) {
        // Recorded as a failure without leaving the test, so the runs below still take place; a
        // skip would return here.
        ADD_FAILURE() << "chromium is not installed (scripts/setup installs it)";
    } else {
        ASSERT_FALSE(dom.isEmpty());
        // Captures the row's class and its first cell, which gives pairs such as failed:edited in
        // the order the page shows them.
        const QRegularExpression rowRe("<tr class=\"(\\w+)\"><td>([^<]*)</td>");
        QStringList seen;
        for (auto it = rowRe.globalMatch(dom); it.hasNext();) {
            const auto m = it.next();
            seen << m.captured(1) + ':' + m.captured(2);
        }
        EXPECT_EQ(seen, (QStringList{"failed:edited", "failed:killed", "failed:locked", "failed:rejected",
                                     "failed:wronglogin", "done:ok"}))
            << dom.toStdString();
        // simplified() turns line breaks and runs of blanks into single blanks, so the sentence is
        // found however the page wraps it.
        EXPECT_TRUE(dom.simplified().contains("5 failed, 1 done, 0 not run.")) << dom.toStdString();
    }

    // The same rollout again: nothing changes at the store that is on the release.
    const Played second = play(ansible, "rollout.yml", root.path(), inventory, extra);
    SCOPED_TRACE(second.output.toStdString());
    EXPECT_GT(changedOf(first.output, "ok"), 0) << "unpacked and applied";
    // The counterpart of the line above: the same store and command, but release and files are
    // already in place.
    EXPECT_EQ(changedOf(second.output, "ok"), 0);
    EXPECT_EQ(readJson(reports + "/ok.json").value("outcome").toString(), "done");

    // A file edited at the store since: check mode with --diff shows the edit it would undo, as a
    // real diff, and leaves it; a third run puts the release's file back.
    writeFile(root.filePath("ok/app/TILO.INI"), "[edited at the store]\n");
    const Played diffed = play(ansible, "rollout.yml", root.path(), inventory, extra, {"--check", "--diff"});
    SCOPED_TRACE(diffed.output.toStdString());
    EXPECT_GT(changedOf(diffed.output, "ok"), 0);
    EXPECT_TRUE(diffed.output.contains("--- before: TILO.INI (installed)")) << "a diff of the file";
    // The newline before the sign makes sure it opens a diff line and is not part of other text.
    EXPECT_TRUE(diffed.output.contains("\n-[edited at the store]\n"));
    // No newline is asked for at the end, because the release's TILO.INI has none, unlike the
    // edited file.
    EXPECT_TRUE(diffed.output.contains("\n+[7.1]"));
    EXPECT_EQ(readFile(root.filePath("ok/app/TILO.INI")), "[edited at the store]\n");
    const Played third = play(ansible, "rollout.yml", root.path(), inventory, extra);
    EXPECT_GT(changedOf(third.output, "ok"), 0) << third.output.toStdString();
    EXPECT_EQ(readFile(root.filePath("ok/app/TILO.INI")), "[7.1]");
    holder.kill();
    // Waits for the killed process to end, so that the QProcess is not destroyed while it still
    // runs.
    holder.waitForFinished();
}
