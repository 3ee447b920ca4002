// The Ansible rollout for real: ansible-playbook over six simulated stores on this
// machine (local connection), each an application folder with its own copy of the
// program and the query tool and a settings store of its own, six databases on one
// SQL Server stand-in.
#include "platform/settingsstore.h"
#include "support/coretest.h"
#include "support/tdsserver.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class Rollout : public CoreTest
{
};

QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

struct Played
{
    int exitCode = -1;
    QString output;
};

// Runs one playbook of deploy/ansible over inventory, with its temporary files under work.
Played play(const QString& ansible, const QString& playbook, const QString& work,
            const QJsonObject& inventory, const QJsonObject& extra)
{
    writeFile(work + "/inventory.yml", QJsonDocument(inventory).toJson());
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("PATCHUPDATE_PASSWORD");
    env.insert("ANSIBLE_LOCAL_TEMP", work + "/ansible/local");
    env.insert("ANSIBLE_REMOTE_TEMP", work + "/ansible/remote");
    env.insert("ANSIBLE_NOCOLOR", "1");
    env.insert("ANSIBLE_RETRY_FILES_ENABLED", "false");
    env.insert("ANSIBLE_LOCALHOST_WARNING", "false");
    env.insert("ANSIBLE_FORKS", "2");
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(work);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(ansible,
              {"-i", work + "/inventory.yml", QStringLiteral(PU_SOURCE_DIR "/deploy/ansible/") + playbook,
               "-e", QString::fromUtf8(QJsonDocument(extra).toJson(QJsonDocument::Compact))});
    Played played;
    if (run.waitForFinished(240000))
        played.exitCode = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    played.output = QString::fromUtf8(run.readAll());
    return played;
}

QJsonObject localHost(const QString& appFolder, const QString& config)
{
    return {{"ansible_connection", "local"},
            {"ansible_python_interpreter", "/usr/bin/python3"},
            {"patch_release_become", false},
            {"patch_release_app_folder", appFolder},
            {"patch_release_environment", QJsonObject{{"XDG_CONFIG_HOME", config}}}};
}

} // namespace

TEST_F(Rollout, StopsAfterTheBatchWhereTooManyStoresFailed)
{
    const QString ansible = QStandardPaths::findExecutable("ansible-playbook");
    if (ansible.isEmpty())
        GTEST_SKIP() << "ansible-playbook is not installed (scripts/setup installs Debian's ansible-core)";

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
    const QString release = root.filePath("releases/Release 7.1");
    writeFile(release + "/ScriptUpdate/01_price.sql",
              "CREATE TABLE price (id INT, amount INT)\nGO\nINSERT INTO price VALUES (71, 710)\nGO\n");
    writeFile(release + "/SystemFile/TILO.INI", "[7.1]");
    const QString broken = root.filePath("releases/broken");
    writeFile(broken + "/ScriptUpdate/01_price.sql", "CREATE TABEL price (id INT)\nGO\n");
    writeFile(broken + "/SystemFile/TILO.INI", "[7.1]");

    QJsonObject hosts;
    for (int i = 1; i <= 6; ++i) {
        const QString store = root.filePath(QStringLiteral("store%1").arg(i));
        const QString appFolder = store + "/app";
        const QString config = store + "/config";
        ASSERT_TRUE(QDir().mkpath(appFolder));
        ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/patchupdate", appFolder + "/patchupdate"));
        ASSERT_TRUE(QFile::copy(PU_BIN_DIR "/OSQL", appFolder + "/OSQL"));
        // Each store's user has stored its login with the window: the password protected.
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        SettingsStore::write("cServer", server.instance());
        SettingsStore::write("ConnTable", QStringLiteral("store%1").arg(i));
        SettingsStore::write("cLogin", "sa");
        SettingsStore::writePassword("cPassword", "Tilo_Test1");
        QJsonObject host = localHost(appFolder, config);
        if (i == 4)
            host.insert("patch_release_source", broken);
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
            server.sqlite(store, "SELECT * FROM price", &error);
            EXPECT_FALSE(error.isEmpty()) << "the last batch did not run";
            continue;
        }
        const QJsonObject report = readJson(reportFile);
        EXPECT_EQ(report.value("version").toInt(), 1);
        EXPECT_EQ(report.value("applicationFolder").toString(), root.filePath(store + "/app"));
        EXPECT_EQ(readFile(root.filePath(store + "/app/TILO.INI")), "[7.1]");
        if (i == 4) {
            EXPECT_EQ(report.value("exitCode").toInt(), 1);
            EXPECT_EQ(report.value("scripts").toArray()[0].toObject().value("result").toString(), "failed");
            EXPECT_TRUE(output.contains("store4: exit status 1 (failed)")) << "the failure says why";
            EXPECT_TRUE(output.contains("Failed: 01_price.sql"));
        } else {
            EXPECT_EQ(report.value("exitCode").toInt(), 0);
            const QJsonArray rows = server.sqlite(store, "SELECT id, amount FROM price");
            ASSERT_EQ(rows.size(), 1);
            EXPECT_EQ(rows[0].toArray()[0].toInt(), 71);
        }
    }
}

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
    const Played run = play(
        ansible, "tills.yml", root.path(), {{"all", QJsonObject{{"children", tills}}}},
        {{"patch_release_max_fail_percentage", 100}, {"patch_release_report_dir", root.filePath("reports")}});
    SCOPED_TRACE(run.output.toStdString());
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(readFile(root.filePath("till1/app/DRIVER.INI")), "[driver 7.1]");
    EXPECT_EQ(readJson(root.filePath("reports/till1.json")).value("outcome").toString(), "done");
    EXPECT_EQ(readJson(root.filePath("reports/till2.json")).value("outcome").toString(), "bad-arguments");
    EXPECT_TRUE(run.output.contains("till2: exit status 2 (bad-arguments)"));
}
