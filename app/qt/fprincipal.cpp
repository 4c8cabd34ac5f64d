#include "app/qt/fprincipal.h"

#include "app/qt/errorboxes.h"
#include "sync/query/statements.h"
#include "sync/run/press.h"
#include "sync/run/runlog.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QPalette>
#include <QPushButton>

using namespace korvaden;

TForm1 *Form1 = nullptr;

namespace {

// The window's layout as designed, at 96 pixels per inch.
constexpr int kDesignDpi = 96;
constexpr int kDesignFontHeight = 11;   // pixels: 8 point at 96 dpi
constexpr int kDesignZeroHeight = 13;   // height of "0" in that font
constexpr QSize kClientSize(942, 621);
constexpr QRect kButtonGeometry(320, 360, 75, 25);

int mulDiv(int value, int numerator, int denominator)
{
    return int((qint64(value) * numerator * 2 + denominator) / (qint64(denominator) * 2));
}

QFont windowFont()
{
    QFont font;
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        font.setFamily(QStringLiteral("Tahoma"));
    else
        font.setFamily(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    font.setPixelSize(kDesignFontHeight);
    return font;
}

} // namespace

TForm1::TForm1(const Settings &settings, Loading loading)
    : QWidget(nullptr)
    , logFile(defaultLogFile())
    , m_copy([this](Query &students, Query &lookup, Query &insert) {
        loggedPress(logFile, m_settingsFile, students, lookup, insert, m_site);
    })
    , m_settingsFile(settings.file)
    , m_role(settings.copy.role)
    , m_recordWritten(settings.updates.has_value())
{
    setWindowTitle(QStringLiteral("Form1"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/korvaden.png")));
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    setPalette(colours);
    setAutoFillBackground(true);
    setFont(windowFont());
    resize(kClientSize);

    Button1 = new QPushButton(QStringLiteral("Button1"), this);
    Button1->setGeometry(kButtonGeometry);
    // The only control holds the focus and a focused push button is the
    // default one: drawn so, and pressed by Enter as well as Space.
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TForm1::pressed);

    dbplova = std::make_unique<Connection>(settings.dbplova);
    dbkorvaden = std::make_unique<Connection>(settings.dbkorvaden);
    qalumnos = makeQalumnos(*dbplova);
    qesta = makeQesta(*dbkorvaden);
    qinsertar = makeQinsertar(*dbkorvaden);

    applyDensity();

    // If this throws, the members made so far are destroyed in reverse
    // order, which closes a connection that did open.
    if (loading == Loading::Finish)
        loaded();
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::loaded()
{
    dbplova->open();
    dbkorvaden->open();
    m_site = checkSite(*dbkorvaden, m_role);
    m_site.recordWritten = m_recordWritten;
}

void TForm1::Button1Click(QObject *sender)
{
    Q_UNUSED(sender);
    m_copy(*qalumnos, *qesta, *qinsertar);
}

void TForm1::setCopyProcedure(CopyProcedure procedure)
{
    m_copy = std::move(procedure);
}

void TForm1::pressed()
{
    // Errors must not unwind through Qt's signal machinery: they are shown
    // here, where the press entered the program, and the window goes on.
    try {
        Button1Click(Button1);
    } catch (const std::exception &error) {
        showEventError(error);
    }
}

void TForm1::applyDensity()
{
    const int dpi = logicalDpiY();
    if (dpi == kDesignDpi)
        return;
    QFont scaled = font();
    scaled.setPixelSize(mulDiv(kDesignFontHeight, dpi, kDesignDpi));
    setFont(scaled);
    const int zeroHeight = QFontMetrics(scaled).height();
    if (zeroHeight == kDesignZeroHeight)
        return;
    const auto scale = [zeroHeight](int v) { return mulDiv(v, zeroHeight, kDesignZeroHeight); };
    resize(scale(kClientSize.width()), scale(kClientSize.height()));
    Button1->setGeometry(scale(kButtonGeometry.x()), scale(kButtonGeometry.y()),
                         scale(kButtonGeometry.width()), scale(kButtonGeometry.height()));
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    Button1->setFocus(Qt::ActiveWindowFocusReason);
}

void TForm1::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Button1->setFocus(Qt::ActiveWindowFocusReason);
}
