/*
 * Builds zip archives on the spot with python3 and the zip command, extracts them through
 * CGUnzipFiles, and compares the status, the printed message and the resulting folder with what is
 * expected. The Unzip fixture owns a temporary root holding src/, out/ and a.zip, and tree() turns
 * a folder into a map that can be compared in one step. Table-driven tests run their rows in one
 * fixture object, so the loops clear the output folder and, where questions are counted, the list
 * of shown prompts. Answers must be queued on Prompt before the extraction that asks for them. The
 * last printed message and the password refusal belong to the process, so some tests check them
 * across extractions on purpose.
 */
#include "download/cgunzipfiles.h"
#include "download/codemodule.h"
#include "download/window/promptasker.h"
#include "platform/apperror.h"
#include "platform/unzipengine.h"
#include "shell/window/prompt.h"
#include "support/testenv.h"
#include "support/windowtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

// Readable failure output for folder trees.
void PrintTo(const QMap<QString, QByteArray>& tree, std::ostream* os)
{
    // Contents are cut to 60 bytes, so that a mismatch in a file of 5000 bytes stays readable. The
    // overload stands outside the anonymous namespace because argument-dependent lookup has to
    // find it from inside GoogleTest.
    for (auto it = tree.begin(); it != tree.end(); ++it)
        *os << "\n  " << it.key().toStdString() << " = \"" << it.value().left(60).toStdString() << '"';
}

namespace {

// The assertions leave this helper, not the test that called it. When a tool fails, the test goes
// on with a missing or partial archive, so the first failure reported is the one to look at.
void runTool(const QString& program, const QStringList& args, const QString& cwd)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    // The wait, at most two minutes, also returns false when the program could not be started, so
    // a missing python3 or zip is reported here by name.
    ASSERT_TRUE(p.waitForFinished(120000)) << program.toStdString();
    ASSERT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
}

// Runs a Python snippet in cwd; `zipfile` and `os` are imported.
void python(const QString& code, const QString& cwd)
{
    // The code follows an import line directly, so a snippet must start in the first column. An
    // uncaught Python exception, a failed assert included, gives a nonzero exit code and fails the
    // test.
    runTool(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("import zipfile, os\n") + code},
            cwd);
}

// Arguments reach zip as a list without a shell, so blanks need no quoting and a pattern would not
// be expanded by a shell.
void zipCmd(const QStringList& args, const QString& cwd)
{
    runTool(QStringLiteral("zip"), QStringList{QStringLiteral("-q")} + args, cwd);
}

// Every entry below dir, hidden ones included: files with their contents,
// folders as "name/", symbolic links as "name@".
QMap<QString, QByteArray> tree(const QString& dir)
{
    // A folder that does not exist gives an empty map, the same as an empty folder. Tests that
    // remove out() and expect nothing rely on this.
    QMap<QString, QByteArray> out;
    // Hidden makes leftover temporary files with a leading dot visible, and System makes links
    // with a missing target visible. Without the FollowSymlinks flag the walk does not descend
    // into linked folders.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(dir).relativeFilePath(path);
        // Links have to be tested first, because isDir() follows a link and would report one that
        // points to a folder as a folder.
        if (info.isSymLink())
            out.insert(rel + u'@', {});
        else if (info.isDir())
            out.insert(rel + u'/', {});
        else
            out.insert(rel, readFile(path));
    }
    return out;
}

using Tree = QMap<QString, QByteArray>;

// Gives a test its own temporary root, removed with the fixture, and routes the extraction's
// questions to Prompt for as long as the fixture lives.
class Unzip : public WindowTest
{
protected:
    void SetUp() override
    {
        // Both folders must exist before a test body runs, since zip is started with src/ as its
        // working directory and rows put files into out/.
        QDir(m_root.path()).mkpath(QStringLiteral("out"));
        QDir(m_root.path()).mkpath(QStringLiteral("src"));
    }

public:
    // These helpers are public because the table lambdas call them through a plain Unzip pointer,
    // which protected access from the derived test classes would not allow.
    QString root() const { return m_root.path(); }
    QString out() const { return m_root.path() + QStringLiteral("/out"); }
    QString src() const { return m_root.path() + QStringLiteral("/src"); }
    QString archive() const { return m_root.path() + QStringLiteral("/a.zip"); }

    // Takes the object from the caller, so a test can set options first and read the message
    // afterwards. The overload without arguments uses a new object with default options.
    int32_t unzip(CGUnzipFiles& z) { return z.Unzip(archive(), out()); }
    int32_t unzip()
    {
        CGUnzipFiles z;
        return unzip(z);
    }
    // Counts the input boxes since the list was last cleared; message boxes do not count. The
    // comparison adds 1 or 0 for each prompt.
    int inputsAsked() const
    {
        int n = 0;
        for (const Prompt::Shown& s : Prompt::shown())
            n += s.kind == QStringLiteral("input");
        return n;
    }

    QTemporaryDir m_root;
    // The questions of these extractions go to message and input boxes.
    PromptAsker m_asker;
    // Must stay declared after m_asker, whose address it takes. Members are destroyed in reverse
    // order, so the scope ends while the asker still exists.
    ExtractAsker::Scope m_asking{&m_asker};
};

} // namespace

TEST_F(Unzip, DefaultOptionsExtractEveryEntryAndReportTheStatus)
{
    struct Case
    {
        const char* name;
        std::function<void(Unzip*)> make; // writes a.zip, may put files into out/ first
        // In these rows 0 means that everything was extracted, 1 an empty archive or a refused
        // entry while the others went on, 2 damaged data, and 9 a file that is missing or cannot
        // be read as an archive.
        int32_t status;
        // The whole tree is compared, so an extra file, such as a temporary one left behind, fails
        // the row just as a missing one does.
        Tree expected; // all of out/ afterwards
        // A null pointer skips the check of the message; otherwise the text has to occur somewhere
        // in it.
        const char* printed = nullptr;
    };
    const Case cases[] = {
        {"folders recreated, an existing file replaced",
         [](Unzip* t) {
             writeFile(t->src() + "/top.txt", "top");
             writeFile(t->src() + "/Report/deep/inner.rpt", "inner");
             QDir(t->src()).mkpath("Empty");
             writeFile(t->out() + "/top.txt", "old and longer");
             zipCmd({"-r", t->archive(), "."}, t->src());
         },
         0,
         {{"top.txt", "top"},
          {"Report/", {}},
          {"Report/deep/", {}},
          {"Report/deep/inner.rpt", "inner"},
          {"Empty/", {}}}},
        {"blanks and non-ASCII letters, zip command",
         [](Unzip* t) {
             writeFile(t->src() + QStringLiteral("/Release 7/Überweisung ändern.sql"), "x");
             zipCmd({"-r", t->archive(), "."}, t->src());
         },
         0,
         {{"Release 7/", {}}, {QStringLiteral("Release 7/Überweisung ändern.sql"), "x"}}},
        {"non-ASCII names, Python, deflated and stored",
         [](Unzip* t) {
             // The folder has no entry of its own, so it must be created from the path of the file
             // inside it. The two entries use different compression methods and cover both ways of
             // reading data.
             python("z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('Kassenbon ñ/Größe.txt', 'deflated ' * 100, zipfile.ZIP_DEFLATED)\n"
                    "z.writestr('stored.txt', b'stored', zipfile.ZIP_STORED)\n",
                    t->root());
         },
         0,
         {{QStringLiteral("Kassenbon ñ/"), {}},
          {QStringLiteral("Kassenbon ñ/Größe.txt"), QByteArray("deflated ").repeated(100)},
          {"stored.txt", "stored"}}},
        {"backslash separators of a Windows tool",
         [](Unzip* t) {
             // Four backslashes here become two in the Python source and one in the entry name,
             // SystemFile\DRIVER.INI, which has to end up as a folder and a file.
             python("z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('SystemFile\\\\DRIVER.INI', 'ini')\n",
                    t->root());
         },
         0,
         {{"SystemFile/", {}}, {"SystemFile/DRIVER.INI", "ini"}}},
        {"names differing only in case are the same file, as on Windows",
         [](Unzip* t) {
             // The spelling already on disk wins: the content of A.SQL goes into the existing
             // a.sql, and b.sql goes into Release/scriptupdate although its entry spells both
             // folders differently.
             writeFile(t->out() + "/Release/scriptupdate/a.sql", "old");
             python("z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('RELEASE/ScriptUpdate/A.SQL', 'new')\n"
                    "z.writestr('release/SCRIPTUPDATE/b.sql', 'b')\n",
                    t->root());
         },
         0,
         {{"Release/", {}},
          {"Release/scriptupdate/", {}},
          {"Release/scriptupdate/a.sql", "new"},
          {"Release/scriptupdate/b.sql", "b"}}},
        {"leftovers of a killed extraction cleared",
         [](Unzip* t) {
             // Python prints its own process id and exits, which gives an id that belonged to a
             // real process that is no longer running.
             QProcess p;
             p.start("python3", {"-c", "import os; print(os.getpid())"});
             p.waitForFinished();
             const QByteArray deadPid = p.readAllStandardOutput().trimmed();
             // Two leftover forms, with and without the target's name before .puz, carry the dead
             // process id and must go. The third file carries the id of this running test and must
             // stay, since its owner could still be writing it.
             writeFile(t->out() + "/d/.a.txt.puz" + deadPid + "-7", "half");
             writeFile(t->out() + "/d/.puz" + deadPid + "-8", "half");
             writeFile(t->out() + "/d/.other.puz" + QByteArray::number(QCoreApplication::applicationPid()) +
                           "-1",
                       "busy");
             // The ZipFile object has no name, so Python closes it when the statement ends, and
             // that writes the archive's central directory.
             python("zipfile.ZipFile('a.zip', 'w').writestr('d/a.txt', 'a')", t->root());
         },
         0,
         {{"d/", {}},
          {"d/a.txt", "a"},
          {QStringLiteral("d/.other.puz%1-1").arg(QCoreApplication::applicationPid()), "busy"}}},
        {"empty archive",
         [](Unzip* t) { python("zipfile.ZipFile('a.zip', 'w').close()", t->root()); },
         1,
         {},
         "zipfile is empty"},
        {"not a zip file",
         [](Unzip* t) { writeFile(t->archive(), QByteArray("this is no archive\n").repeated(50)); },
         9,
         {}},
        {"missing archive", [](Unzip*) {}, 9, {}},
        {"truncated archive",
         [](Unzip* t) {
             writeFile(t->src() + "/f.txt", QByteArray("0123456789").repeated(1000));
             zipCmd({t->archive(), "f.txt"}, t->src());
             // A zip file keeps its central directory at the end, so cutting the file in half
             // removes the list of entries, and nothing can be extracted.
             QFile f(t->archive());
             f.resize(f.size() / 2);
         },
         9,
         {}},
        {"flipped bytes in the data: CRC error, old file kept",
         [](Unzip* t) {
             writeFile(t->out() + "/f.txt", "the good old file");
             // The local header takes 30 bytes plus 5 for the name, so the stored data covers
             // offsets 35 to 5034. Offset 2000 therefore changes content and no structure, and the
             // checksum alone reveals it. As the old file must survive, it may be replaced only
             // after the entry has been read to its end.
             python("z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('f.txt', b'A' * 5000, zipfile.ZIP_STORED)\n"
                    "z.close()\n"
                    "d = bytearray(open('a.zip', 'rb').read())\n"
                    "d[2000] ^= 0xff\n"
                    "open('a.zip', 'wb').write(d)\n",
                    t->root());
         },
         2,
         {{"f.txt", "the good old file"}},
         "bad CRC"},
        {"flipped bytes in deflated data",
         [](Unzip* t) {
             // The fixed seed gives the same bytes in each run. The 16 different letters carry
             // about 4 bits each, so 20000 of them deflate to roughly 10000 bytes and offsets 600
             // to 639 lie inside the data. Damage there may break the inflating or the checksum,
             // so the row expects status 2 but no particular message.
             python("import random\n"
                    "random.seed(7)\n"
                    "z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('f.txt', bytes(random.getrandbits(4) + 65 for _ in range(20000)), "
                    "zipfile.ZIP_DEFLATED)\n"
                    "z.close()\n"
                    "d = bytearray(open('a.zip', 'rb').read())\n"
                    "for i in range(600, 640): d[i] ^= 0x5a\n"
                    "open('a.zip', 'wb').write(d)\n",
                    t->root());
         },
         2,
         {}},
        {"entries leading outside the folder are refused",
         [](Unzip* t) {
             // Covers a plain parent path, one hidden behind a folder (sub/../../evil2 ends up
             // beside out/), one with a backslash, and an absolute path. The good entry comes
             // last, which shows that a refusal does not stop the extraction.
             python("z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('../evil', 'x')\n"
                    "z.writestr('sub/../../evil2', 'x')\n"
                    "z.writestr('..\\\\evil3', 'x')\n"
                    "z.writestr(os.path.abspath('abs_evil'), 'x')\n"
                    "z.writestr('good.txt', 'fine')\n",
                    t->root());
         },
         1,
         {{"good.txt", "fine"}},
         "path leads outside the extraction folder"},
        {"symbolic link entry refused",
         [](Unzip* t) {
             // With -y zip stores the link itself; without it the archive would hold a copy of the
             // target's contents and there would be no link entry to refuse.
             writeFile(t->src() + "/real.txt", "real");
             QFile::link("/etc/passwd", t->src() + "/link");
             zipCmd({"-y", t->archive(), "real.txt", "link"}, t->src());
         },
         1,
         {{"real.txt", "real"}},
         "symbolic link"},
        {"read-only target not forced",
         [](Unzip* t) {
             // The read-only entry comes first in the archive, so other.txt appearing with status
             // 1 shows that the refusal concerns this entry alone.
             writeFile(t->out() + "/ro.txt", "keep");
             QFile::setPermissions(t->out() + "/ro.txt", QFile::ReadOwner | QFile::ReadGroup);
             python("z = zipfile.ZipFile('a.zip', 'w')\n"
                    "z.writestr('ro.txt', 'new')\n"
                    "z.writestr('other.txt', 'other')\n",
                    t->root());
         },
         1,
         {{"ro.txt", "keep"}, {"other.txt", "other"}},
         "read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one fixture, so files, sources and the archive of the previous row must go
        // first. The row for a missing archive depends on a.zip being removed here.
        QDir(out()).removeRecursively();
        QDir(src()).removeRecursively();
        QFile::remove(archive());
        QDir(root()).mkpath("out");
        QDir(root()).mkpath("src");
        c.make(this);
        CGUnzipFiles z;
        EXPECT_EQ(unzip(z), c.status);
        EXPECT_EQ(tree(out()), c.expected);
        // tree() sees only what is inside out/, so entries that escaped have to be looked for
        // beside it.
        EXPECT_FALSE(QFileInfo::exists(root() + "/evil") || QFileInfo::exists(root() + "/evil2") ||
                     QFileInfo::exists(root() + "/abs_evil"));
        if (c.printed) {
            EXPECT_TRUE(z.GetLastMessage().contains(QLatin1String(c.printed)))
                << z.GetLastMessage().toStdString();
        }
        // With default options, extraction has to finish without a question, even where files
        // exist already.
        EXPECT_TRUE(Prompt::shown().isEmpty());
        // The read-only row leaves ro.txt without the right to write; giving it back keeps the
        // next row's cleanup independent of file modes.
        for (const QString& f : QDir(out()).entryList(QDir::Files))
            QFile::setPermissions(out() + u'/' + f, QFile::ReadOwner | QFile::WriteOwner);
    }
}

TEST_F(Unzip, FileModesAndTimesComeFromTheArchive)
{
    // One file is executable and the other has mode 0444, so the test covers a mode taken over
    // unchanged and one that has to be widened for the owner.
    writeFile(src() + "/run.sh", "#!/bin/sh\n");
    writeFile(src() + "/plain.txt", "plain");
    ::chmod(QFile::encodeName(src() + "/run.sh").constData(), 0755);
    ::chmod(QFile::encodeName(src() + "/plain.txt").constData(), 0444);
    // Sets access and modification time alike. The value is an even second, so the two-second
    // resolution of a zip's DOS time field would not change it.
    struct utimbuf times
    {
        1600000000, 1600000000
    };
    ::utime(QFile::encodeName(src() + "/plain.txt").constData(), &times);
    zipCmd({archive(), "run.sh", "plain.txt"}, src());
    // Mode 'a' appends to the archive that zip has just written. The added entry claims a DOS
    // origin and sets the DOS read-only attribute, so it carries no Unix mode.
    python("z = zipfile.ZipFile('a.zip', 'a')\n"
           "i = zipfile.ZipInfo('dos.txt'); i.create_system = 0; i.external_attr = 0x01\n"
           "z.writestr(i, 'dos')\n",
           root());
    ASSERT_EQ(unzip(), 0);
    // Compared with the source file instead of a fixed mode. Qt keeps each permission group in its
    // own hexadecimal digit, hence the mask 0x7777.
    EXPECT_EQ(QFileInfo(out() + "/run.sh").permissions() & 0x7777,
              QFileInfo(src() + "/run.sh").permissions() & 0x7777);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(out() + "/plain.txt").constData(), &st), 0);
    // The stored 0444 gains the owner's write bit 0200 and becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u)
        << "owner keeps the right to write, so the next release can replace it";
    EXPECT_EQ(st.st_mtime, 1600000000);
    ASSERT_EQ(::stat(QFile::encodeName(out() + "/dos.txt").constData(), &st), 0);
    // The DOS read-only attribute is not carried over: the file gets 0644 like a normal one.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::chmod(QFile::encodeName(src() + "/plain.txt").constData(), 0644);
}

TEST_F(Unzip, EncryptedEntriesAskForThePassword)
{
    writeFile(src() + "/one.sql", "select 1");
    writeFile(src() + "/two.sql", "select 2");
    zipCmd({"-P", "secret", archive(), "one.sql", "two.sql"}, src());
    const Tree both{{"one.sql", "select 1"}, {"two.sql", "select 2"}};

    struct Case
    {
        const char* name;
        QStringList answers;
        int32_t status;
        // An accepted password is reused for the second entry, so "secret" costs one question and
        // "nope" then "secret" two. If all answers are wrong, both entries use up their own limit,
        // hence 2 * PasswordAttempts. An empty answer counts as a refusal and also silences the
        // second entry.
        int asked;
        Tree expected;
    };
    const Case cases[] = {
        {"right password, asked once for both", {"secret"}, 0, 1, both},
        {"wrong, then right", {"nope", "secret"}, 0, 2, both},
        {"wrong every time: asked a bounded number of times per entry",
         {"a", "b", "c", "d", "e", "f"},
         82,
         2 * UnzipEngine::PasswordAttempts,
         {}},
        {"declined: asked once, not again in this extraction", {""}, 82, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is not created again here, so the extraction has to make it itself.
        QDir(out()).removeRecursively();
        Prompt::shown().clear();
        for (const QString& a : c.answers)
            Prompt::queueInput(a);
        EXPECT_EQ(unzip(), c.status);
        EXPECT_EQ(inputsAsked(), c.asked);
        EXPECT_EQ(tree(out()), c.expected);
        // Stops the test before first() is called on an empty list.
        ASSERT_FALSE(Prompt::shown().isEmpty());
        EXPECT_EQ(Prompt::shown().first().text, "Please Enter The Password!");
        EXPECT_EQ(Prompt::shown().first().caption, "Patch Release Update");
    }

    // After a refusal the next extraction asks again.
    Prompt::shown().clear();
    // An empty answer leaves passwordRefused() true after the extraction has ended. The next
    // extraction must reset it, or "secret" would never be asked for; the two questions counted
    // below are one for each run.
    Prompt::queueInput("");
    EXPECT_EQ(unzip(), 82);
    EXPECT_TRUE(CodeModule::passwordRefused());
    Prompt::queueInput("secret");
    EXPECT_EQ(unzip(), 0);
    EXPECT_EQ(inputsAsked(), 2);
    EXPECT_FALSE(CodeModule::passwordRefused());
}

TEST_F(Unzip, TypedPasswordOpensWindowsAndUtf8ZipCryptoArchives)
{
    // zip takes the password's bytes as given: the Windows code page's bytes
    // of "Café!", as a Windows tool writes them, and its UTF-8 bytes.
    writeFile(src() + "/one.sql", "select 1");
    struct Case
    {
        const char* name;
        const char* bytes; // Python literal of the password's bytes
    };
    const Case cases[] = {{"Windows-1252", "b'Caf\\xe9!'"}, {"UTF-8", "b'Caf\\xc3\\xa9!'"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(archive());
        QDir(out()).removeRecursively();
        // The arguments are Python bytes, so zip receives exactly these bytes; a Python string
        // would be encoded by the locale first. %1 is the password literal and %2 the archive's
        // path.
        python(QStringLiteral("import subprocess\n"
                              "subprocess.check_call([b'zip', b'-q', b'-P', %1, b'%2', b'one.sql'])\n")
                   .arg(QString::fromLatin1(c.bytes), archive()),
               src());
        Prompt::shown().clear();
        Prompt::queueInput(QStringLiteral("Café!"));
        EXPECT_EQ(unzip(), 0);
        // One typed password has to be tried in both encodings before the operator is asked again:
        // é is E9 in Windows-1252 and C3 A9 in UTF-8, and either archive opens at the first
        // question.
        EXPECT_EQ(inputsAsked(), 1);
        EXPECT_EQ(tree(out()), (Tree{{"one.sql", "select 1"}}));
    }
    // A character the code page lacks: its UTF-8 bytes alone, and a wrong
    // password is still asked for again.
    Prompt::shown().clear();
    QDir(out()).removeRecursively();
    // The archive is still the UTF-8 one from the last row. "Cafē!" does not open it, so the
    // second queued answer is used and the count is 2.
    Prompt::queueInput(QStringLiteral("Caf\u0113!"));
    Prompt::queueInput(QStringLiteral("Café!"));
    EXPECT_EQ(unzip(), 0);
    EXPECT_EQ(inputsAsked(), 2);
}

TEST_F(Unzip, AesEntryAndOverlongPassword)
{
    // AES archives made with libzip itself, through Python's ctypes; the
    // password is 80 characters, the operator types 100.
    const QString longPassword = QString(QStringLiteral("0123456789")).repeated(10);
    // The pointer types must be declared, because ctypes otherwise assumes int and would cut
    // 64-bit pointers. The data stays in a named variable because libzip reads the buffer no
    // earlier than zip_close.
    python(
        QStringLiteral(
            "import ctypes\n"
            "l = ctypes.CDLL('libzip.so.4')\n"
            "l.zip_open.restype = ctypes.c_void_p\n"
            "l.zip_source_buffer.restype = ctypes.c_void_p\n"
            "l.zip_file_add.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint]\n"
            "l.zip_source_buffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, "
            "ctypes.c_int]\n"
            "l.zip_file_set_encryption.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint16, "
            "ctypes.c_char_p]\n"
            "l.zip_close.argtypes = [ctypes.c_void_p]\n"
            "err = ctypes.c_int()\n"
            "z = l.zip_open(b'a.zip', 1, ctypes.byref(err))\n"
            "data = b'aes protected ' * 50\n"
            "s = l.zip_source_buffer(z, data, len(data), 0)\n"
            "i = l.zip_file_add(z, b'aes.txt', s, 0)\n"
            "assert l.zip_file_set_encryption(z, i, 0x0103, b'%1') == 0\n"
            "assert l.zip_close(z) == 0\n")
            .arg(longPassword.left(80)),
        root());
    // One character short of the real password, so each attempt fails. Exactly as many answers are
    // queued as will be asked for; a surplus would be taken by the next extraction.
    for (int i = 0; i < UnzipEngine::PasswordAttempts; ++i)
        Prompt::queueInput(longPassword.left(79));
    EXPECT_EQ(unzip(), 82);
    EXPECT_FALSE(QFileInfo::exists(out() + "/aes.txt"));
    // All 100 characters are typed, but the archive was made with the first 80, so this opens only
    // if the input is cut to 80.
    Prompt::queueInput(longPassword);
    EXPECT_EQ(unzip(), 0);
    EXPECT_EQ(readFile(out() + "/aes.txt"), QByteArray("aes protected ").repeated(50));

    // The callback itself: cut to fit with its NUL, the rest of the buffer cleared.
    char buffer[8];
    // Filled with 'x' beforehand, so a byte that the callback leaves untouched would show.
    std::memset(buffer, 'x', sizeof buffer);
    Prompt::queueInput("abcdefghij");
    EXPECT_EQ(CodeModule::PasswordCallback(buffer, sizeof buffer, "", ""), 0);
    // Eight bytes hold seven characters and the NUL, so "abcdefghij" becomes "abcdefg". The
    // explicit length makes the comparison include the NUL.
    EXPECT_EQ(QByteArray(buffer, sizeof buffer), QByteArray("abcdefg\0", 8));
}

TEST_F(Unzip, TestZipChecksAndWritesNothing)
{
    python("z = zipfile.ZipFile('a.zip', 'w')\n"
           "z.writestr('dir/f.txt', b'B' * 5000, zipfile.ZIP_STORED)\n",
           root());
    CGUnzipFiles z;
    z.setTestZip(true);
    EXPECT_EQ(unzip(z), 0);
    // Not even the folder dir/ may be created when the archive is only tested.
    EXPECT_TRUE(tree(out()).isEmpty());

    // The data starts at offset 39, after the 30-byte header and the 9-byte name, so offset 1000
    // lies inside it. Flipping one bit keeps the structure intact and leaves the checksum to
    // notice.
    python("d = bytearray(open('a.zip', 'rb').read())\n"
           "d[1000] ^= 1\n"
           "open('a.zip', 'wb').write(d)\n",
           root());
    EXPECT_EQ(unzip(z), 2);
    EXPECT_TRUE(tree(out()).isEmpty());
    EXPECT_TRUE(z.GetLastMessage().contains("bad CRC"));
}

TEST_F(Unzip, PromptOverwriteLetsTheOperatorDecide)
{
    // c.txt does not exist on disk in any row, so it raises no question and is extracted even
    // after Cancel.
    python("z = zipfile.ZipFile('a.zip', 'w')\n"
           "z.writestr('a.txt', 'new a')\n"
           "z.writestr('b.txt', 'new b')\n"
           "z.writestr('c.txt', 'new c')\n",
           root());
    struct Case
    {
        const char* name;
        QList<int> answers;
        int asked;
        Tree expected;
    };
    const Case cases[] = {
        {"No keeps each file",
         {Prompt::No, Prompt::No},
         2,
         {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "new c"}}},
        {"Yes replaces",
         {Prompt::Yes, Prompt::No},
         2,
         {{"a.txt", "new a"}, {"b.txt", "old b"}, {"c.txt", "new c"}}},
        {"Cancel keeps this and every further file without asking",
         {Prompt::Cancel},
         1,
         {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "new c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(out()).removeRecursively();
        writeFile(out() + "/a.txt", "old a");
        writeFile(out() + "/b.txt", "old b");
        Prompt::shown().clear();
        for (int a : c.answers)
            Prompt::queueAnswer(a);
        CGUnzipFiles z;
        z.setPromptOverwrite(true);
        // Files kept at the operator's wish are no error, so the status stays 0 in all three rows.
        EXPECT_EQ(unzip(z), 0);
        EXPECT_EQ(tree(out()), c.expected);
        ASSERT_EQ(Prompt::shown().size(), c.asked);
        EXPECT_EQ(Prompt::shown().first().text, "Overwrite a.txt?");
        EXPECT_EQ(Prompt::shown().first().caption, "VBUnZip32 - File Already Exists!");
        EXPECT_EQ(Prompt::shown().first().icon, Prompt::Icon::Exclamation);
        EXPECT_EQ(Prompt::shown().first().buttons, Prompt::Buttons::YesNoCancel);
    }
}

TEST_F(Unzip, UpdateFreshenAndJunkPaths)
{
    python("import time\n"
           "z = zipfile.ZipFile('a.zip', 'w')\n"
           "for n in ('d/older.txt', 'd/newer.txt', 'd/fresh.txt'):\n"
           "    z.writestr(zipfile.ZipInfo(n, (2020, 6, 1, 12, 0, 0)), 'archive ' + n)\n",
           root());
    // Makes the three situations the options differ in: older.txt predates the entries of June
    // 2020, newer.txt is written now and is later than them, and fresh.txt is absent.
    auto prepare = [this] {
        QDir(out()).removeRecursively();
        writeFile(out() + "/d/older.txt", "disk older");
        writeFile(out() + "/d/newer.txt", "disk newer");
        struct utimbuf old
        {
            1262304000, 1262304000
        }; // 2010
        ::utime(QFile::encodeName(out() + "/d/older.txt").constData(), &old);
    };
    struct Case
    {
        const char* name;
        std::function<void(CGUnzipFiles&)> set;
        Tree expected;
    };
    const Case cases[] = {
        {"ExtractOnlyNewer: update, new entries too",
         [](CGUnzipFiles& z) { z.setExtractOnlyNewer(true); },
         {{"d/", {}},
          {"d/older.txt", "archive d/older.txt"},
          {"d/newer.txt", "disk newer"},
          {"d/fresh.txt", "archive d/fresh.txt"}}},
        {"ExtractNewer: freshen, existing files only",
         [](CGUnzipFiles& z) { z.setExtractNewer(true); },
         {{"d/", {}}, {"d/older.txt", "archive d/older.txt"}, {"d/newer.txt", "disk newer"}}},
        {"HonorDirectories off: paths junked",
         [](CGUnzipFiles& z) { z.setHonorDirectories(false); },
         {{"d/", {}},
          {"d/older.txt", "disk older"},
          {"d/newer.txt", "disk newer"},
          {"older.txt", "archive d/older.txt"},
          {"newer.txt", "archive d/newer.txt"},
          {"fresh.txt", "archive d/fresh.txt"}}},
        {"OverWriteFiles off: existing files kept",
         [](CGUnzipFiles& z) { z.setOverWriteFiles(false); },
         {{"d/", {}},
          {"d/older.txt", "disk older"},
          {"d/newer.txt", "disk newer"},
          {"d/fresh.txt", "archive d/fresh.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        CGUnzipFiles z;
        c.set(z);
        // Skipping a file because of an option is not an error, so each row expects 0 whatever it
        // leaves out.
        EXPECT_EQ(unzip(z), 0);
        EXPECT_EQ(tree(out()), c.expected);
    }
}

TEST_F(Unzip, PropertiesAndSharedMessage)
{
    CGUnzipFiles z;
    EXPECT_FALSE(z.ExtractOnlyNewer() || z.SpaceToUnderScore() || z.PromptOverwrite() || z.WriteToStdOut() ||
                 z.TestZip() || z.ExtractNewer() || z.DisplayComment() || z.ConvertCRtoCRLF() || z.Verbose());
    EXPECT_TRUE(z.HonorDirectories() && z.OverWriteFiles() && z.CaseSensitive());
    EXPECT_EQ(z.MessageLevel(), 2);
    EXPECT_EQ(z.ExtractList(), 0);
    EXPECT_EQ(z.Privilege(), 0);
    EXPECT_EQ(z.GetLastMessage(), "");

    // Empty arguments on a new object: empty archive path, the engine's status.
    EXPECT_EQ(z.Unzip(), 9);
    // Unzip() without arguments works on these two properties. A call with arguments stores its
    // archive path in the same property, as the check of ZipFileName() below shows.
    z.setZipFileName(archive());
    z.setExtractDir(out());
    python("z = zipfile.ZipFile('a.zip', 'w')\nz.writestr('../evil', 'x')\nz.writestr('ok.txt', 'ok')\n",
           root());
    EXPECT_EQ(z.Unzip(), 1);
    EXPECT_EQ(readFile(out() + "/ok.txt"), "ok");

    // The printed text belongs to the process, not to the object.
    CGUnzipFiles other;
    EXPECT_TRUE(other.GetLastMessage().contains("../evil"));
    EXPECT_EQ(other.GetLastMessage(), z.GetLastMessage());
    python("z = zipfile.ZipFile('b.zip', 'w')\nz.writestr('ok.txt', 'ok')\n", root());
    EXPECT_EQ(other.Unzip(root() + "/b.zip", out()), 0);
    // z took no part in the second extraction, yet its message is empty now: that run printed
    // nothing and cleared the shared text.
    EXPECT_EQ(z.GetLastMessage(), "");
    EXPECT_EQ(other.ZipFileName(), root() + "/b.zip");

    // A piece that starts with a line feed gets CR LF, the rest kept.
    char piece[] = "\nnext line";
    // The length leaves out the terminating NUL, so ten characters are passed.
    CodeModule::PrintCallback(piece, sizeof piece - 1);
    EXPECT_EQ(z.GetLastMessage(), "\r\nnext line");
}

TEST_F(Unzip, NumbersOutside16BitsOverflowAndErrorsCarryTheirSource)
{
    // The first two values lie just outside the 16-bit range of -32768 to 32767. Setters accept
    // them without an error; the check happens in Unzip().
    const std::function<void(CGUnzipFiles&)> setters[] = {
        [](CGUnzipFiles& z) { z.setMessageLevel(32768); },
        [](CGUnzipFiles& z) { z.setExtractList(-32769); },
        [](CGUnzipFiles& z) { z.setPrivilege(100000); },
    };
    for (const auto& set : setters) {
        CGUnzipFiles z;
        set(z);
        // No archive exists in this test, so the overflow has to be raised before the archive is
        // opened; otherwise the call would return 9, as the values at the edge of the range do
        // below.
        try {
            z.Unzip(archive(), out());
            ADD_FAILURE() << "no overflow";
        } catch (const AppError& e) {
            EXPECT_EQ(e.number(), AppError::Overflow);
            EXPECT_EQ(e.source(), "CGUnZipFiles::Unzip");
        }
    }
    CGUnzipFiles edge;
    edge.setMessageLevel(32767);
    edge.setExtractList(0);
    edge.setPrivilege(-32768);
    EXPECT_EQ(edge.Unzip(archive(), out()), 9);

    // A NUL inside the path would end it at "a" once it is passed on as a C string, naming a
    // different file.
    const QString badPath = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b.zip");
    try {
        CodeModule::VBUnzip(badPath, out(), 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0);
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.source(), "CodeModule::VBUnzip");
    }
    try {
        CGUnzipFiles z;
        z.Unzip(badPath, out());
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.number(), AppError::BadInput);
        // The same bad path reports CodeModule::VBUnzip when that function is called directly, but
        // the class's own method as source when the call goes through the class.
        EXPECT_EQ(e.source(), "CGUnZipFiles::Unzip");
    }
}

TEST_F(Unzip, LargeEntryStreamsWithFlatMemory)
{
    // 300 MB in one zip64 entry; resident memory must not follow the size.
    python("z = zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=1)\n"
           "block = bytes(range(256)) * 4096\n"
           "with z.open('big.bin', 'w', force_zip64=True) as f:\n"
           "    for _ in range(300): f.write(block)\n",
           root());
    // ru_maxrss is the peak so far and never falls, and on Linux it counts in kB, so the limit
    // below is 100 MB of growth. RUSAGE_SELF leaves out the Python process that wrote the archive.
    struct rusage before;
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(unzip(), 0);
    struct rusage after;
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(QFileInfo(out() + "/big.bin").size(), 300LL << 20);
    // The growth of the peak, so that earlier tests in the same process do not count.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024) << "peak resident kB: " << after.ru_maxrss;
    EXPECT_EQ(tree(out()).size(), 1);
}

TEST_F(Unzip, ManyFilesOnSeveralThreadsAndRepeatedNames)
{
    // dup.txt stands at both ends with 3000 entries between its copies, so the later one must win
    // even if the threads reach them in a different order. The filter silences Python's warning
    // about repeated names.
    python("import warnings\n"
           "warnings.simplefilter('ignore')\n"
           "z = zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED)\n"
           "z.writestr('dup.txt', 'first')\n"
           "for i in range(3000):\n"
           "    z.writestr('d%02d/f%04d.txt' % (i % 30, i), 'file %d\\n' % i * (i % 13))\n"
           "z.writestr('dup.txt', 'second')\n"
           "z.writestr('d00/f0000.txt', 'last word')\n",
           root());
    ASSERT_EQ(unzip(), 0);
    const Tree got = tree(out());
    // 3000 numbered files, 30 folders and dup.txt; a repeated name counts once.
    EXPECT_EQ(got.size(), 3000 + 30 + 1) << "no temporary file left behind";
    EXPECT_EQ(got.value("dup.txt"), "second");
    EXPECT_EQ(got.value("d00/f0000.txt"), "last word");
    // Starts at 1 because f0000.txt was replaced by "last word". As an example, 40 gives
    // d10/f0040.txt with one line, since 40 % 13 is 1.
    for (int i = 1; i < 3000; ++i) {
        const QString name =
            QStringLiteral("d%1/f%2.txt").arg(i % 30, 2, 10, QChar(u'0')).arg(i, 4, 10, QChar(u'0'));
        // Multiples of 13 have empty contents, which value() also returns for a missing name; the
        // size check above is what catches a missing file there.
        ASSERT_EQ(got.value(name), QStringLiteral("file %1\n").arg(i).toUtf8().repeated(i % 13))
            << name.toStdString();
    }
}

// [GENERAL] MaxExpansion of the settings file bounds how far an entry may
// expand; a missing or unusable value gives 1000.
TEST_F(Unzip, MaxExpansionComesFromTheSettingsFile)
{
    // 2 MiB that bzip2 packs about 3000 to 1.
    python("data = bytearray(2 << 20)\n"
           "for i in range(0, len(data), 600): data[i] = i % 251\n"
           "zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_BZIP2).writestr('sparse.bin', bytes(data))\n",
           root());
    TestAppFolder appFolder;
    struct Case
    {
        const char* ini;
        int32_t bound;
        int32_t status;
    };
    // The entry expands about 3000 to 1, so 5000 lets it through while 2000 and the default of
    // 1000 stop it. Zero and a word that is no number count as unusable and give the default.
    const Case cases[] = {
        {nullptr, 1000, UnzipEngine::BadArchive},
        {"[GENERAL]\nMaxExpansion=5000\n", 5000, 0},
        {"[GENERAL]\nMaxExpansion=2000\n", 2000, UnzipEngine::BadArchive},
        {"[GENERAL]\nMaxExpansion=0\n", 1000, UnzipEngine::BadArchive},
        {"[GENERAL]\nMaxExpansion=many\n", 1000, UnzipEngine::BadArchive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no settings file");
        // Removed first, so the row without a settings file really has none.
        QFile::remove(appFolder.file("PatchSetup.ini"));
        if (c.ini)
            writeFile(appFolder.file("PatchSetup.ini"), c.ini);
        QDir(out()).removeRecursively();
        // Created after the settings file is in place, so that it sees this row's value.
        CGUnzipFiles z;
        EXPECT_EQ(z.MaxExpansion(), c.bound);
        EXPECT_EQ(unzip(z), c.status) << z.GetLastMessage().toStdString();
        EXPECT_EQ(QFileInfo::exists(out() + "/sparse.bin"), c.status == 0);
        if (c.status != 0) {
            // The message has to name the bound in force, for example "more than 2000 times as
            // much".
            EXPECT_TRUE(
                z.GetLastMessage().contains(QStringLiteral("more than %1 times as much").arg(c.bound)))
                << z.GetLastMessage().toStdString();
        }
    }
}

// The umask applies to extracted files and folders, and none is ever writable
// by everybody, whatever modes the archive stores.
TEST_F(Unzip, ExtractedModesFollowTheUmaskAndAreNeverWorldWritable)
{
    // A Unix mode sits in the upper 16 bits of external_attr and counts for entries whose
    // create_system is 3. dos.txt claims a DOS origin and stores no mode.
    python("z = zipfile.ZipFile('a.zip', 'w')\n"
           "for name, mode in (('all.sh', 0o100777), ('rw.txt', 0o100666), ('d/', 0o040777)):\n"
           "    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
           "    z.writestr(i, '' if name.endswith('/') else 'x')\n"
           "i = zipfile.ZipInfo('dos.txt'); i.create_system = 0; i.external_attr = 0x20\n"
           "z.writestr(i, 'dos')\n",
           root());
    struct Case
    {
        mode_t umask, all, rw, dos, folder;
    };
    // Stored modes lose the write bit for others and then the umask's bits: 0777 gives 0775 with
    // umask 0, 0755 with 022 and 0700 with 077. dos.txt starts from 0644, so umask 0 does not
    // widen it, and 077 leaves 0600.
    const Case cases[] = {
        {022, 0755, 0644, 0644, 0755},
        {0, 0775, 0664, 0644, 0775},
        {077, 0700, 0600, 0600, 0700},
    };
    // Keeps the set-id and sticky bits in the result, so an unexpected one would show. A missing
    // file gives mode_t(-1), which matches no row.
    auto modeOf = [this](const char* name) {
        struct stat st;
        return ::stat(QFile::encodeName(out() + u'/' + QLatin1String(name)).constData(), &st) == 0
                   ? st.st_mode & 07777
                   : mode_t(-1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        QDir(out()).removeRecursively();
        // The umask belongs to the whole process, so it is changed just for the extraction and put
        // back before the checks.
        const mode_t before = ::umask(c.umask);
        const int32_t status = unzip();
        ::umask(before);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(modeOf("all.sh"), c.all);
        EXPECT_EQ(modeOf("rw.txt"), c.rw);
        EXPECT_EQ(modeOf("dos.txt"), c.dos);
        EXPECT_EQ(modeOf("d"), c.folder);
    }
}
