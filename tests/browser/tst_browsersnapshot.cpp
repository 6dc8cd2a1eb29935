/*
 * Checks how axTreeToYaml() turns the browser's accessibility tree into an indented outline and a
 * map from short references, such as e1, to DOM node ids. The trees are built by hand, so no
 * browser is needed. Each table row gives a tree, the options and the expected text and
 * references, and is run with and without a map to fill. A last test compares the two shapes in
 * which a reply may be passed in.
 */
#include "core/browser/browserautomation.h"

#include "tests/support/testenv.h"

#include <QtTest/QtTest>

namespace {

// One accessibility node; an empty role or name is left out, a backend id
// of 0 too.
QJsonObject node(const QString &id, const QString &parent, const QStringList &children, const QString &role,
                 const QString &name = QString(), int backend = 0, bool ignored = false)
{
    QJsonObject n{{"nodeId", id}};
    if (!parent.isEmpty())
        n.insert("parentId", parent);
    // Written even when empty, so a leaf has an empty list and not a missing key.
    n.insert("childIds", QJsonArray::fromStringList(children));
    if (!role.isEmpty())
        n.insert("role", QJsonObject{{"type", "role"}, {"value", role}});
    if (!name.isEmpty())
        n.insert("name", QJsonObject{{"type", "computedString"}, {"value", name}});
    if (backend)
        n.insert("backendDOMNodeId", backend);
    if (ignored)
        n.insert("ignored", true);
    return n;
}

// A tree with one case of each sort: a heading with its text, a "generic" node without name or
// backend id, a "none" node with an id, and a "Button" spelt with a capital letter. Nodes 3 and 4
// have no backend id and so get no reference.
QJsonArray shop()
{
    return {node("1", "", {"2", "3"}, "RootWebArea", "Shop", 10),
            node("2", "1", {"4"}, "heading", "Offers", 11),
            node("3", "1", {"5"}, "generic", "", 0),
            node("4", "2", {}, "StaticText", "Offers"),
            node("5", "3", {"6"}, "none", "", 14),
            node("6", "5", {}, "Button", "Buy", 15)};
}

// Makes the map comparable: QHash has no fixed order, so the entries are turned into text like
// "e1=10", or "e3=1@F1" with a frame, and sorted.
QStringList refList(const QHash<QString, BrowserNodeRef> &refs)
{
    QStringList out;
    for (auto it = refs.cbegin(); it != refs.cend(); ++it)
        out.append(it.value().frame.isEmpty()
                       ? QStringLiteral("%1=%2").arg(it.key()).arg(it.value().backendNodeId)
                       : QStringLiteral("%1=%2@%3").arg(it.key()).arg(it.value().backendNodeId).arg(it.value().frame));
    out.sort();
    return out;
}

} // namespace

// outline() runs once for each row that outline_data() adds.
class TestBrowserSnapshot : public QObject {
    Q_OBJECT

private slots:
    void outline_data();
    void outline();
    void wrappedAndBareRepliesAgree();
};

void TestBrowserSnapshot::outline_data()
{
    QTest::addColumn<QJsonArray>("nodes");
    QTest::addColumn<bool>("interactive");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<bool>("compact");
    QTest::addColumn<QString>("yaml");
    QTest::addColumn<QStringList>("refs");

    // References are numbered in the order of the lines, and only nodes with a backend id take a
    // number: 10, 11, 14 and 15 become e1 to e4, while StaticText and generic have none.
    QTest::newRow("names, levels and references")
        << shop() << false << 20 << false
        << "- RootWebArea [e1]: Shop\n  - heading [e2]: Offers\n    - StaticText: Offers\n  - generic\n"
           "    - none [e3]\n      - Button [e4]: Buy"
        << QStringList{"e1=10", "e2=11", "e3=14", "e4=15"};
    // The button keeps its six spaces, two for each of its three levels, though the lines between
    // are left out. Its reference is e2 and not e4, as dropped nodes use up no number.
    QTest::newRow("interactive only keeps the root and the depth of a capital-B Button")
        << shop() << true << 20 << false << "- RootWebArea [e1]: Shop\n      - Button [e2]: Buy"
        << QStringList{"e1=10", "e2=15"};
    QTest::newRow("compact names") << shop() << false << 20 << true
                                   << "- RootWebArea [e1] Shop\n  - heading [e2] Offers\n    - StaticText Offers\n"
                                      "  - generic\n    - none [e3]\n      - Button [e4] Buy"
                                   << QStringList{"e1=10", "e2=11", "e3=14", "e4=15"};
    QTest::newRow("depth 0 reads as 1: root and children")
        << shop() << false << 0 << false << "- RootWebArea [e1]: Shop\n  - heading [e2]: Offers\n  - generic"
        << QStringList{"e1=10", "e2=11"};
    // Node i has backend id 3 but writes no line and takes no number, so its child a is e1. Both
    // children stand at level 1, where i would have been.
    QTest::newRow("ignored node: its children take its level")
        << QJsonArray{node("r", "", {"i"}, "RootWebArea"), node("i", "r", {"a", "b"}, "generic", "", 3, true),
                      node("a", "i", {}, "link", "A", 4), node("b", "i", {}, "link", "B", 5)}
        << false << 20 << false << "- RootWebArea\n  - link [e1]: A\n  - link [e2]: B" << QStringList{"e1=4", "e2=5"};
    // Node i lists the root, itself and a. An ignored node adds no level, so the depth limit alone
    // would not stop the walk; nodes already seen have to be skipped.
    QTest::newRow("cycle through an ignored node ends")
        << QJsonArray{node("r", "", {"i"}, "RootWebArea"), node("i", "r", {"r", "i", "a"}, "", "", 0, true),
                      node("a", "i", {"i"}, "button", "Go", 7)}
        << false << 40 << false << "- RootWebArea\n  - button [e1]: Go" << QStringList{"e1=7"};
    // "x" is passed over. A role that is a number and a name that is an array count as missing,
    // which gives "generic" with no name.
    QTest::newRow("child naming no node, role and name of other types")
        << QJsonArray{node("r", "", {"x", "c"}, "RootWebArea"),
                      QJsonObject{{"nodeId", "c"}, {"parentId", "r"}, {"role", 5}, {"name", QJsonArray{}}}}
        << false << 20 << false << "- RootWebArea\n  - generic" << QStringList{};
    // Has the same backend id, 1, as the root in the row below. Such ids are distinct only within
    // one process, so the reference must carry the frame to tell e1=1 from e3=1@F1.
    QJsonObject inFrame = node("b", "f", {}, "button", "Inner", 1);
    inFrame.insert("refFrame", "F1");
    QTest::newRow("a node of a frame in its own process keeps that frame")
        << QJsonArray{node("r", "", {"f"}, "RootWebArea", "", 1), node("f", "r", {"b"}, "Iframe", "", 6), inFrame}
        << false << 20 << false << "- RootWebArea [e1]\n  - Iframe [e2]\n    - button [e3]: Inner"
        << QStringList{"e1=1", "e2=6", "e3=1@F1"};
    QTest::newRow("long name cut at 180")
        << QJsonArray{node("r", "", {}, "RootWebArea", QString(200, QLatin1Char('n')), 2)} << false << 20 << false
        << "- RootWebArea [e1]: " + QString(180, QLatin1Char('n')) << QStringList{"e1=2"};
    QTest::newRow("long name cut at 80 when compact")
        << QJsonArray{node("r", "", {}, "RootWebArea", QString(200, QLatin1Char('n')), 2)} << false << 20 << true
        << "- RootWebArea [e1] " + QString(80, QLatin1Char('n')) << QStringList{"e1=2"};
    // The parent "z" is not in the list, so no node qualifies as root by lacking a parent.
    QTest::newRow("no parentless node: the first is the root")
        << QJsonArray{node("a", "z", {"b"}, "main"), node("b", "a", {}, "link", "L", 9)} << false << 20 << false
        << "- main\n  - link [e1]: L" << QStringList{"e1=9"};
    QTest::newRow("no nodes") << QJsonArray{} << false << 20 << false << "" << QStringList{};
    // Each break, and the tab too, becomes one space. The literal is split after \x0b because the
    // "e" that follows would be read as a further hex digit.
    QTest::newRow("line breaks of every kind in a name stay on its line")
        << QJsonArray{node("r", "", {"b"}, "RootWebArea"),
                      node("b", "r", {}, "button", QStringLiteral("a\nb\u2028c\u2029d\x0b" "e\rf\u0085g\th"), 4)}
        << false << 20 << false << "- RootWebArea\n  - button [e1]: a b c d e f g h" << QStringList{"e1=4"};

    // A chain of 60 levels: at most 40 below the root are written.
    QJsonArray chain;
    // Node 0 has no parent and node 59 no child; the others link to the numbers on either side.
    // Without backend ids, no references are expected.
    for (int i = 0; i < 60; ++i)
        chain.append(node(QString::number(i), i ? QString::number(i - 1) : QString(),
                          i < 59 ? QStringList{QString::number(i + 1)} : QStringList{}, "group"));
    QString forty;
    // Runs to 40 inclusive: the root and 40 levels below make 41 lines, the last indented by 80
    // spaces.
    for (int i = 0; i <= 40; ++i)
        forty += (i ? "\n" : "") + QString(i * 2, QLatin1Char(' ')) + "- group";
    QTest::newRow("depth 100 behaves as 40") << chain << false << 100 << false << forty << QStringList{};
}

void TestBrowserSnapshot::outline()
{
    QFETCH(QJsonArray, nodes);
    QFETCH(bool, interactive);
    QFETCH(int, maxDepth);
    QFETCH(bool, compact);
    QFETCH(QString, yaml);
    QFETCH(QStringList, refs);
    QHash<QString, BrowserNodeRef> map;
    QCOMPARE(BrowserAutomation::axTreeToYaml({{"nodes", nodes}}, &map, interactive, maxDepth, compact), yaml);
    QCOMPARE(refList(map), refs);
    // Without a map the same lines are written.
    QCOMPARE(BrowserAutomation::axTreeToYaml({{"nodes", nodes}}, nullptr, interactive, maxDepth, compact), yaml);
}

// The tree may come as the bare result or inside the whole protocol message, under "result"; both
// must give the same text.
void TestBrowserSnapshot::wrappedAndBareRepliesAgree()
{
    const QString bare = BrowserAutomation::axTreeToYaml({{"nodes", shop()}}, nullptr, false, 20, false);
    const QString wrapped =
        BrowserAutomation::axTreeToYaml({{"id", 3}, {"result", QJsonObject{{"nodes", shop()}}}}, nullptr, false, 20, false);
    // Two empty strings would be equal as well, so the comparison means something only if text was
    // written.
    QVERIFY(!bare.isEmpty());
    QCOMPARE(wrapped, bare);
}

VORLEX_TEST_MAIN(TestBrowserSnapshot)
#include "tst_browsersnapshot.moc"
