/*
 * Builds one real folder tree with symbolic links and checks PathGuard's answers against it. Tests
 * come in pairs: a _data function lists rows, and the function of the same name runs once per row.
 * Rows about the disk hold the placeholders {ws} and {base}, which fill() turns into real paths,
 * so initTestCase() must have set the two folders first. The relativeUnderRoots and owningRoot
 * rows use made-up paths and need nothing on disk.
 */
#include "core/workspace/pathguard.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class TestPathGuard final : public QObject {
    Q_OBJECT

private:
    // A workspace "ws" and a folder "outside" beside it, with links of every kind.
    QTemporaryDir m_temp{TestEnv::root() + QStringLiteral("/guard-XXXXXX")};
    // Both paths stay empty until initTestCase() runs; m_ws is m_base plus "/ws".
    QString m_base;
    QString m_ws;

    // Takes the text by value, because QString::replace() changes the string it is called on.
    QString fill(QString text) const
    {
        return text.replace(QStringLiteral("{ws}"), m_ws).replace(QStringLiteral("{base}"), m_base);
    }

private slots:
    void initTestCase();
    void relativeUnderRoots_data();
    void relativeUnderRoots();
    void owningRoot_data();
    void owningRoot();
    void linkEscapesWorkspace_data();
    void linkEscapesWorkspace();
    void crossesEscapingLink_data();
    void crossesEscapingLink();
    void resolveExistingCanonical();
};

void TestPathGuard::initTestCase()
{
    QVERIFY(m_temp.isValid());
    // Canonical, since later tests compare these strings with resolved paths. If the temporary
    // folder were itself reached through a link, a plain path would not match.
    m_base = QDir(m_temp.path()).canonicalPath();
    m_ws = m_base + QStringLiteral("/ws");
    QVERIFY(QDir().mkpath(m_ws + QStringLiteral("/src")));
    QVERIFY(QDir().mkpath(m_base + QStringLiteral("/outside/dir")));
    // An ordinary name that merely starts like "..", so a bare prefix test for the parent folder
    // would wrongly place it outside.
    QVERIFY(QDir().mkpath(m_ws + QStringLiteral("/..hidden")));
    const auto link = [this](const QString &target, const QString &name) {
        QVERIFY2(QFile::link(fill(target), m_ws + QLatin1Char('/') + name), qPrintable(name));
    };
    link(QStringLiteral("{base}/outside"), QStringLiteral("out"));
    link(QStringLiteral("{ws}/src"), QStringLiteral("in"));
    link(QStringLiteral("{ws}/src/missing.txt"), QStringLiteral("dangle_in"));
    link(QStringLiteral("{base}/outside/missing.txt"), QStringLiteral("dangle_out"));
    // The target text lies below ws, yet its parent "out" leads to outside. Comparing only the
    // target's text with the root would miss that.
    link(QStringLiteral("{ws}/out/missing.txt"), QStringLiteral("dangle_via_out"));
    link(QStringLiteral("{ws}/loop_b"), QStringLiteral("loop_a"));
    link(QStringLiteral("{ws}/loop_a"), QStringLiteral("loop_b"));
}

void TestPathGuard::relativeUnderRoots_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("primary");
    QTest::addColumn<QStringList>("roots");
    QTest::addColumn<QString>("expected");
    const QStringList roots{"/ws", "/data/Lib"};
    // A path in a root other than the primary one is shown as "@extra/", the root's last folder
    // name, then the rest.
    QTest::newRow("extra folder itself") << "/data/Lib" << "/ws" << roots << "@extra/Lib";
    QTest::newRow("path in extra folder") << "/data/Lib/a/b" << "/ws" << roots << "@extra/Lib/a/b";
    QTest::newRow("path under the primary root") << "/ws/a" << "/ws" << roots << "a";
    // The primary root itself gives the same empty text as a path outside, so an empty result does
    // not tell the two apart.
    QTest::newRow("primary root itself") << "/ws/" << "/ws" << roots << "";
    QTest::newRow("outside every root") << "/other" << "/ws" << roots << "";
    // "/wsx/a" starts with the characters "/ws" but is no child of it; the match must end at a
    // separator.
    QTest::newRow("prefix sibling") << "/wsx/a" << "/ws" << roots << "";
    QTest::newRow("no list uses the primary root") << "/ws/x/../y" << "/ws" << QStringList() << "y";
    QTest::newRow("other letter case is outside") << "/WS/a" << "/ws" << roots << "";
}

void TestPathGuard::relativeUnderRoots()
{
    QFETCH(QString, path);
    QFETCH(QString, primary);
    QFETCH(QStringList, roots);
    QFETCH(QString, expected);
    QCOMPARE(PathGuard::relativeUnderRoots(path, primary, roots), expected);
}

void TestPathGuard::owningRoot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty path") << "" << "";
    // Both "/ws" and "/ws/nested" contain this path. List order decides, not the longest match.
    QTest::newRow("first containing root wins") << "/ws/nested/a" << "/ws";
    // The root is listed as "/data/Lib/" but comes back without its trailing slash.
    QTest::newRow("root given with trailing slash") << "/data/Lib/x" << "/data/Lib";
    QTest::newRow("dot-dot leaves the root") << "/ws/../etc" << "";
}

void TestPathGuard::owningRoot()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    const QStringList roots{"/ws", "/ws/nested", "/data/Lib/"};
    QCOMPARE(PathGuard::owningRoot(path, roots), expected);
    QCOMPARE(PathGuard::pathInsideAnyRoot(path, roots), !expected.isEmpty());
}

void TestPathGuard::linkEscapesWorkspace_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("escapes");
    QTest::newRow("plain folder") << "{ws}/src" << false;
    QTest::newRow("link staying inside") << "{ws}/in" << false;
    QTest::newRow("link leading out") << "{ws}/out" << true;
    QTest::newRow("dangling link with target inside") << "{ws}/dangle_in" << false;
    QTest::newRow("dangling link with target outside") << "{ws}/dangle_out" << true;
    QTest::newRow("dangling link whose target passes a link out") << "{ws}/dangle_via_out" << true;
    // A loop has no end that could be shown to lie inside, so it counts as escaping.
    QTest::newRow("link loop") << "{ws}/loop_a" << true;
}

void TestPathGuard::linkEscapesWorkspace()
{
    QFETCH(QString, entry);
    QFETCH(bool, escapes);
    const QFileInfo info(fill(entry));
    QCOMPARE(PathGuard::linkEscapesWorkspace(info, m_ws), escapes);
    // Holds for every row: a symbolic link is not reported as a reparse point.
    QVERIFY(!PathGuard::isReparsePoint(info));
}

void TestPathGuard::crossesEscapingLink_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("checkLeaf");
    QTest::addColumn<bool>("crosses");
    QTest::newRow("file below link leading out") << "{ws}/out/f" << true << true;
    // Leaving the leaf unchecked exempts the last name only. Here "out" is a parent, so the path
    // still crosses; in the next row it is the leaf and passes.
    QTest::newRow("below link leading out, leaf unchecked") << "{ws}/out/f" << false << true;
    QTest::newRow("link leading out as unchecked leaf") << "{ws}/out" << false << false;
    QTest::newRow("link leading out as checked leaf") << "{ws}/out" << true << true;
    QTest::newRow("below link staying inside") << "{ws}/in/new.txt" << true << false;
    QTest::newRow("dangling link out as leaf") << "{ws}/dangle_out" << true << true;
    QTest::newRow("missing path inside") << "{ws}/src/a/b/c" << true << false;
    QTest::newRow("outside the root") << "{base}/outside/dir" << true << true;
    // Stepping up twice from src reaches {base}/outside, so the dots must be resolved before the
    // path is compared with the root.
    QTest::newRow("dot-dot out of the root") << "{ws}/src/../../outside" << true << true;
    QTest::newRow("name that begins with two dots") << "{ws}/..hidden/x" << true << false;
    QTest::newRow("empty path") << "" << true << false;
}

void TestPathGuard::crossesEscapingLink()
{
    QFETCH(QString, path);
    QFETCH(bool, checkLeaf);
    QFETCH(bool, crosses);
    QCOMPARE(PathGuard::crossesEscapingLink(fill(path), m_ws, checkLeaf), crosses);
}

void TestPathGuard::resolveExistingCanonical()
{
    QCOMPARE(PathGuard::resolveExistingCanonical(m_ws + QStringLiteral("/in")), m_ws + QStringLiteral("/src"));
    // new.txt does not exist: the existing part is resolved and the missing name is appended. The
    // "out" case below does the same through a link.
    QCOMPARE(PathGuard::resolveExistingCanonical(m_ws + QStringLiteral("/src/./new.txt")),
             m_ws + QStringLiteral("/src/new.txt"));
    QCOMPARE(PathGuard::resolveExistingCanonical(m_ws + QStringLiteral("/out/new.txt")),
             m_base + QStringLiteral("/outside/new.txt"));
    // Works on the text alone, as no such folders are created: "//" and "." collapse, "c/.."
    // cancels out, and the last slash goes.
    QCOMPARE(PathGuard::normalize(QStringLiteral("/a//b/./c/../d/")), QStringLiteral("/a/b/d"));
    // A dangling link is still a link, although QFileInfo::exists() would deny it.
    QVERIFY(PathGuard::isLink(QFileInfo(m_ws + QStringLiteral("/dangle_in"))));
    QVERIFY(!PathGuard::isLink(QFileInfo(m_ws + QStringLiteral("/src"))));
}

VORLEX_TEST_MAIN(TestPathGuard)
#include "tst_pathguard.moc"
