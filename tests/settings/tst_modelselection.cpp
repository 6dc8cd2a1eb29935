#include "core/settings/modelcatalog.h"
#include "core/settings/modelselection.h"
#include "tests/support/testenv.h"

#include <QSignalSpy>
#include <QTest>

using namespace ModelSelection;

namespace {

QList<CatalogModel> catalogue(const QStringList &ids)
{
    QList<CatalogModel> out;
    for (const QString &id : ids)
        out.append({id, {}, {}, {}});
    return out;
}

} // namespace

class TestModelSelection final : public QObject {
    Q_OBJECT
private slots:
    void ids();
    void efforts_data();
    void efforts();
    void targets();
    void triggerLabels_data();
    void triggerLabels();
    void autoChoice_data();
    void autoChoice();
    void wireModels();
    void wireFields();
    void cycles();
    void toggles_data();
    void toggles();
    void catalogueSignals();
};

void TestModelSelection::ids()
{
    QVERIFY(isAutoId(QStringLiteral("  AUTO ")));
    QVERIFY(isAutoId(QStringLiteral("Auto")));
    QVERIFY(!isAutoId(QStringLiteral("autox")));
    const QList<CatalogModel> models = catalogue({QStringLiteral("a"), QStringLiteral("B")});
    QCOMPARE(findModel(models, QStringLiteral(" a ")).id, QStringLiteral("a"));
    QVERIFY(findModel(models, QStringLiteral("b")).id.isEmpty());
    QVERIFY(isModelEnabled({}, QStringLiteral("x")));
    QVERIFY(!isModelEnabled({QStringLiteral("a")}, QStringLiteral(" a")));
    QCOMPARE(displayNameOf({QStringLiteral("id"), QStringLiteral("  "), {}, {}}), QStringLiteral("id"));
    QCOMPARE(displayNameOf({QStringLiteral("id"), QStringLiteral(" Nice "), {}, {}}), QStringLiteral(" Nice "));
}

void TestModelSelection::efforts_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("label");
    QTest::newRow("Extra-High") << QStringLiteral("Extra-High") << QStringLiteral("xhigh") << QStringLiteral("Extra High");
    QTest::newRow("extra_high") << QStringLiteral(" extra_high ") << QStringLiteral("xhigh") << QStringLiteral("Extra High");
    QTest::newRow("extra alone") << QStringLiteral("extra") << QStringLiteral("high") << QStringLiteral("High");
    QTest::newRow("extra high with a blank") << QStringLiteral("extra high") << QStringLiteral("high") << QStringLiteral("High");
    QTest::newRow("x-high") << QStringLiteral("x-high") << QStringLiteral("high") << QStringLiteral("High");
    QTest::newRow("max") << QStringLiteral("max") << QStringLiteral("high") << QStringLiteral("High");
    QTest::newRow("empty") << QString() << QStringLiteral("high") << QStringLiteral("High");
    QTest::newRow("LOW") << QStringLiteral("LOW") << QStringLiteral("low") << QStringLiteral("Low");
}

void TestModelSelection::efforts()
{
    QFETCH(QString, input);
    QFETCH(QString, id);
    QFETCH(QString, label);
    QCOMPARE(normalizeEffort(input), id);
    QCOMPARE(effortLabel(input), label);
}

void TestModelSelection::targets()
{
    QCOMPARE(optimizeForLabel(QStringLiteral("balanced")), QStringLiteral("Balance"));
    QCOMPARE(normalizeOptimizeFor(QStringLiteral("balance")), QStringLiteral("balanced"));
    QCOMPARE(normalizeOptimizeFor(QStringLiteral(" COST")), QStringLiteral("cost"));
    QCOMPARE(optimizeForLabel(QStringLiteral("intelligence")), QStringLiteral("Intelligence"));
    QCOMPARE(optimizeForIds(), (QStringList{"cost", "balanced", "intelligence"}));
}

void TestModelSelection::triggerLabels_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QString>("label");
    QTest::newRow("old suffix cut, one added") << QStringLiteral("g") << QStringLiteral("GPT X fast") << true
                                               << QStringLiteral("GPT X Fast");
    QTest::newRow("flag clear") << QStringLiteral("g") << QStringLiteral("GPT X fast") << false << QStringLiteral("GPT X");
    QTest::newRow("auto ignores the flag") << QStringLiteral("auto") << QStringLiteral("Whatever") << true
                                           << QStringLiteral("Auto");
    QTest::newRow("blank name takes the id") << QStringLiteral(" m1 ") << QStringLiteral("  ") << false
                                             << QStringLiteral("m1");
    QTest::newRow("nothing gets no suffix") << QString() << QStringLiteral("  ") << true << QString();
}

void TestModelSelection::triggerLabels()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(bool, fast);
    QFETCH(QString, label);
    QCOMPARE(triggerLabel(id, name, fast), label);
}

void TestModelSelection::autoChoice_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("chosen");
    const QStringList three{QStringLiteral("x-mini"), QStringLiteral("x-sonnet"), QStringLiteral("x-opus")};
    QTest::newRow("cost") << three << QStringLiteral("cost") << QStringLiteral("x-mini");
    QTest::newRow("intelligence") << three << QStringLiteral("intelligence") << QStringLiteral("x-opus");
    QTest::newRow("balanced") << three << QStringLiteral("balanced") << QStringLiteral("x-sonnet");
    QTest::newRow("gemini counts as light") << QStringList{QStringLiteral("plain"), QStringLiteral("gemini-2.5-pro")}
                                            << QStringLiteral("balanced") << QStringLiteral("gemini-2.5-pro");
    QTest::newRow("ties go to the first") << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                                          << QStringLiteral("cost") << QStringLiteral("a");
}

void TestModelSelection::autoChoice()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, target);
    QFETCH(QString, chosen);
    QCOMPARE(resolveWireModel(QStringLiteral("auto"), catalogue(ids), target), chosen);
}

void TestModelSelection::wireModels()
{
    const QList<CatalogModel> models = catalogue({QStringLiteral("first"), QStringLiteral("second")});
    QCOMPARE(resolveWireModel(QStringLiteral("missing"), models, {}), QStringLiteral("first"));
    QCOMPARE(resolveWireModel(QStringLiteral(" second "), models, {}), QStringLiteral("second"));
    QCOMPARE(resolveWireModel(QStringLiteral(" own "), {}, {}), QStringLiteral("own"));
    QCOMPARE(resolveWireModel(QStringLiteral("auto"), {}, {}), QStringLiteral("vorlex-fast"));

    ModelCatalog::instance()->setModels({});
    QCOMPARE(effectiveWireModel({}, {}, {}), QStringLiteral("vorlex-fast"));
    QCOMPARE(effectiveWireModel(QStringLiteral(" direct "), QStringLiteral("other"), {}), QStringLiteral(" direct "));
    ModelCatalog::instance()->setModels(catalogue({QStringLiteral("y-mini"), QStringLiteral("y-opus")}));
    QCOMPARE(effectiveWireModel(QStringLiteral("auto"), {}, QStringLiteral("intelligence")), QStringLiteral("y-opus"));
    QCOMPARE(effectiveWireModel({}, QStringLiteral("y-mini"), {}), QStringLiteral("y-mini"));
    ModelCatalog::instance()->setModels({});
}

void TestModelSelection::wireFields()
{
    QJsonObject body{{QStringLiteral("model"), QStringLiteral("old")}};
    applyWireFields(&body, QStringLiteral("  "), QStringLiteral("m"), false, QStringLiteral("low"), QStringLiteral("cost"));
    QCOMPARE(body.value(QStringLiteral("model")).toString(), QStringLiteral("vorlex-fast"));
    QVERIFY(!body.contains(QStringLiteral("auto")));
    QVERIFY(!body.contains(QStringLiteral("optimize_for")));
    QCOMPARE(body.value(QStringLiteral("parameters")).toObject(),
             (QJsonObject{{QStringLiteral("fast"), false}, {QStringLiteral("effort"), QStringLiteral("low")}}));
    applyWireFields(&body, QStringLiteral("w"), QStringLiteral("AUTO"), true, {}, QStringLiteral("nonsense"));
    QVERIFY(body.value(QStringLiteral("auto")).toBool());
    QCOMPARE(body.value(QStringLiteral("optimize_for")).toString(), QStringLiteral("balanced"));
    QCOMPARE(body.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("optimize_for")).toString(),
             QStringLiteral("balanced"));
    applyWireFields(nullptr, {}, {}, true, {}, {});
}

void TestModelSelection::cycles()
{
    QCOMPARE(cycleEffort(QStringLiteral("xhigh"), 1), QStringLiteral("low"));
    QCOMPARE(cycleEffort(QStringLiteral("bogus"), -1), QStringLiteral("medium"));
    const QList<CatalogModel> models = catalogue({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")});
    QCOMPARE(cycleModel(QStringLiteral("auto"), models, 1), QStringLiteral("a"));
    QCOMPARE(cycleModel(QStringLiteral("b"), models, 1), QStringLiteral("auto"));
    QCOMPARE(cycleModel(QStringLiteral("zzz"), models, 1), QStringLiteral("a"));
    QCOMPARE(cycleModel(QStringLiteral("zzz"), models, -1), QStringLiteral("b"));
    QCOMPARE(cycleModel(QStringLiteral(" a"), models, 1), QStringLiteral("a"));
}

void TestModelSelection::toggles_data()
{
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QStringList>("result");
    QTest::newRow("disable b of all") << QStringList() << QStringLiteral("b") << false << QStringList{"a", "c"};
    QTest::newRow("enable b again gives all") << QStringList{"a", "c"} << QStringLiteral("b") << true << QStringList();
    QTest::newRow("disabling the last one gives all") << QStringList{"a"} << QStringLiteral("a") << false << QStringList();
    QTest::newRow("unknown id leaves foreign ids") << QStringList{"a", "zz"} << QStringLiteral("nope") << true
                                                   << QStringList{"a", "zz"};
    QTest::newRow("effective toggle drops foreign ids") << QStringList{"a", "zz"} << QStringLiteral("b") << true
                                                        << QStringList{"a", "b"};
}

void TestModelSelection::toggles()
{
    QFETCH(QStringList, enabled);
    QFETCH(QString, id);
    QFETCH(bool, enable);
    QFETCH(QStringList, result);
    const QList<CatalogModel> models = catalogue({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    QCOMPARE(toggleEnabledIds(models, enabled, id, enable), result);
}

void TestModelSelection::catalogueSignals()
{
    ModelCatalog catalog;
    QSignalSpy changed(&catalog, &ModelCatalog::changed);
    catalog.setModels(catalogue({QStringLiteral("a"), QStringLiteral("b")}));
    catalog.setLastError(QStringLiteral("offline"));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(catalog.models().size(), 2);
    QCOMPARE(catalog.lastError(), QStringLiteral("offline"));
    QCOMPARE(catalog.enabledModels({QStringLiteral("b")}).size(), 1);
    catalog.setModels({});
    QVERIFY(catalog.lastError().isEmpty());
    QVERIFY(catalog.find(QStringLiteral("a")).id.isEmpty());
}

VORLEX_TEST_MAIN(TestModelSelection)
#include "tst_modelselection.moc"
