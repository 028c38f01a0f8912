// Draws the program's pictures into a folder: the build runs it and embeds
// what it writes. Usage: draw_images <output folder> <CJK font file>.
// Button pictures are sprites of four frames side by side (normal, hover,
// pressed, disabled); frame i starts at i * width / 4 and is width / 4 wide,
// the cut the image button makes.
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

// The values double as frame indexes: saveSprite counts from Normal (0) to Disabled (3) and casts
// the counter, so a new order here moves the pictures within each sprite.
enum Frame { Normal, Hover, Pressed, Disabled };

QString gFamily;
QString gOutDir;
// The same font file opened on its own, because a QFont may quietly take a missing glyph from
// another font and so cannot show that the file lacks it.
QRawFont gRawFont;
// Set by requireGlyphs and save and never cleared, so one run reports all its drawing problems
// before main returns 1.
bool gFailed = false;

const QColor kDeepBlue(13, 59, 120);
const QColor kBlue(30, 111, 217);
const QColor kLightBlue(120, 180, 245);

QFont captionFont(int pixelSize, bool bold = true)
{
    QFont font(gFamily);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Largest font up to maxPixels whose rendering of text fits width.
QFont fittingFont(const QString &text, int width, int maxPixels, bool bold = true)
{
    int size = maxPixels;
    // Tries one pixel less each round and stops at 6, so a text too long even then comes back at 6
    // pixels and still overruns the width.
    while (size > 6 && QFontMetrics(captionFont(size, bold)).horizontalAdvance(text) > width)
        --size;
    return captionFont(size, bold);
}

void requireGlyphs(const QString &text)
{
    for (const QChar c : text) {
        // ASCII is not looked up, which also lets the line breaks inside a text pass; other
        // characters are tested one UTF-16 unit at a time.
        if (c.unicode() > 0x7F && !gRawFont.supportsCharacter(c)) {
            std::fprintf(stderr, "draw_images: the font lacks U+%04X of \"%s\"\n", c.unicode(),
                         text.toUtf8().constData());
            gFailed = true;
        }
    }
}

void drawText(QPainter &p, const QRect &r, const QString &text, const QFont &font,
              const QColor &color, int flags = Qt::AlignCenter)
{
    // Checking here covers every caption, as all text of the pictures is drawn through this
    // function. The font and pen stay changed on the painter.
    requireGlyphs(text);
    p.setFont(font);
    p.setPen(color);
    p.drawText(r, flags, text);
}

void save(const QImage &image, const QString &name, int quality = -1)
{
    const QString path = gOutDir + "/" + name;
    if (!image.save(path, nullptr, quality)) {
        std::fprintf(stderr, "draw_images: cannot write %s\n", path.toUtf8().constData());
        gFailed = true;
    }
}

using FramePainter = std::function<void(QPainter &, const QRect &, Frame)>;

// Calls paintFrame once per state with the frame's rectangle in sprite coordinates, so a painter
// must place everything relative to frame and not to 0.
void saveSprite(const QString &name, int width, int height, const FramePainter &paintFrame)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before anything translucent is
    // drawn.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (int f = Normal; f <= Disabled; ++f) {
        // The product comes first, then the integer division. For 391 pixels the frames are 97
        // wide and start at 0, 97, 195 and 293; columns 194, 292 and 390 stay transparent.
        const QRect frame(f * width / 4, 0, width / 4, height);
        // Save and restore keep the clip, pen, brush and opacity of one frame from reaching the
        // next.
        p.save();
        p.setClipRect(frame);
        paintFrame(p, frame, static_cast<Frame>(f));
        p.restore();
    }
    p.end();
    save(image, name);
}

// Face colours of a raised button in each state.
QColor faceTop(Frame f, const QColor &base)
{
    switch (f) {
    case Hover: return base.lighter(125);
    case Pressed: return base.darker(130);
    // Disabled ignores base, so buttons of all colours turn the same grey.
    case Disabled: return QColor(190, 190, 190);
    default: return base.lighter(108);
    }
}

QColor faceBottom(Frame f, const QColor &base)
{
    switch (f) {
    case Hover: return base;
    // Pressed is darker at the top (130) than at the bottom (110), the reverse of the normal face,
    // which makes the button look sunken.
    case Pressed: return base.darker(110);
    case Disabled: return QColor(160, 160, 160);
    default: return base.darker(120);
    }
}

void paintFace(QPainter &p, const QRectF &r, Frame f, const QColor &base, qreal radius)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, faceTop(f, base));
    g.setColorAt(1, faceBottom(f, base));
    p.setPen(QPen(f == Disabled ? QColor(130, 130, 130) : base.darker(160), 1));
    p.setBrush(g);
    // The half-pixel inset puts the 1-pixel outline on whole pixels; on the bare edge half of it
    // would fall outside the frame and be clipped.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// A rounded button with a centred caption.
FramePainter captionButton(const QString &caption, const QColor &base, int maxPixels)
{
    // The lambda copies caption, base and maxPixels, since it runs after this function has
    // returned.
    return [=](QPainter &p, const QRect &frame, Frame f) {
        paintFace(p, frame, f, base, qMin(frame.height() / 3, 6));
        QRect text = frame.adjusted(3, 0, -3, 0);
        if (f == Pressed)
            text.translate(1, 1);
        drawText(p, text, caption, fittingFont(caption, text.width(), maxPixels),
                 f == Disabled ? QColor(235, 235, 235) : Qt::white);
    };
}

// The window buttons of the title bars: a white glyph on a clear frame.
FramePainter windowButton(const std::function<void(QPainter &, const QRectF &)> &glyph,
                          const QColor &hoverColor)
{
    return [=](QPainter &p, const QRect &frame, Frame f) {
        if (f == Hover)
            p.fillRect(frame, hoverColor);
        else if (f == Pressed)
            p.fillRect(frame, QColor(0, 0, 0, 90));
        const QColor ink = f == Disabled ? QColor(150, 150, 150) : Qt::white;
        // Pen and brush are set before glyph runs, so a glyph only has to draw its lines inside
        // the square it is given.
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const qreal side = frame.height() * 0.5;
        // The centre is taken from a QRectF because QRect::center rounds down: a 24 by 16 frame at
        // 0 gives (12, 8) here, not (11, 7), and the 8-pixel glyph square then runs from (8, 4) to
        // (16, 12).
        const QPointF c = QRectF(frame).center();
        glyph(p, QRectF(c.x() - side / 2, c.y() - side / 2, side, side));
    };
}

// The corners, lamp and grooves are scaled by the height h, not the width. r should be wider than
// high, as the last groove lies 0.66 h from the left edge and the lamp begins 0.35 h before the
// right one.
void drawDisk(QPainter &p, const QRectF &r, const QColor &body)
{
    const qreal h = r.height();
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, body.lighter(140));
    g.setColorAt(1, body.darker(130));
    p.setPen(QPen(body.darker(180), 1));
    p.setBrush(g);
    p.drawRoundedRect(r, h * 0.15, h * 0.15);
    p.setBrush(QColor(90, 220, 110));
    p.setPen(Qt::NoPen);
    const qreal d = h * 0.16;
    p.drawEllipse(QRectF(r.right() - h * 0.35, r.center().y() - d / 2, d, d));
    p.setPen(QPen(body.darker(170), qMax<qreal>(1, h * 0.05)));
    for (int i = 0; i < 3; ++i) {
        const qreal x = r.left() + h * (0.3 + 0.18 * i);
        p.drawLine(QPointF(x, r.top() + h * 0.3), QPointF(x, r.bottom() - h * 0.3));
    }
}

// Pictogram of a mode button inside r.
using Pictogram = std::function<void(QPainter &, const QRectF &)>;

void drawDocument(QPainter &p, const QRectF &r, const QColor &fill)
{
    const qreal fold = r.width() * 0.3;
    QPainterPath path;
    path.moveTo(r.topLeft());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.bottomRight());
    path.lineTo(r.bottomLeft());
    path.closeSubpath();
    p.setPen(QPen(fill.darker(160), 1.5));
    p.setBrush(fill);
    p.drawPath(path);
    p.setPen(QPen(fill.darker(140), 1.2));
    for (int i = 1; i <= 3; ++i) {
        const qreal y = r.top() + r.height() * (0.25 + 0.18 * i);
        p.drawLine(QPointF(r.left() + r.width() * 0.18, y), QPointF(r.right() - r.width() * 0.18, y));
    }
}

void drawReturnArrow(QPainter &p, const QRectF &r, const QColor &color)
{
    p.setPen(QPen(color, r.width() * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
    // runs from 30 to 300 degrees and leaves its gap on the right.
    p.drawArc(r, 30 * 16, 270 * 16);
    // The arrowhead sits at the arc's start: 0.866 and 0.5 are the cosine and sine of 30 degrees,
    // and y is subtracted because it grows downwards. For the logo's rectangle (26, 12, 30, 26)
    // the tip is near (54, 18.5).
    const QPointF tip(r.center().x() + r.width() / 2 * 0.866, r.center().y() - r.height() / 2 * 0.5);
    p.drawLine(tip, tip + QPointF(-r.width() * 0.28, -r.height() * 0.04));
    p.drawLine(tip, tip + QPointF(r.width() * 0.02, -r.height() * 0.3));
}

FramePainter modeButton(const QString &caption, const Pictogram &picture)
{
    return [=](QPainter &p, const QRect &frame, Frame f) {
        const QRectF card = QRectF(frame).adjusted(1, 1, -1, -1);
        QLinearGradient g(card.topLeft(), card.bottomLeft());
        const QColor top = f == Hover ? QColor(232, 244, 255)
                           : f == Pressed ? QColor(200, 222, 248)
                           : f == Disabled ? QColor(225, 225, 225) : QColor(250, 252, 255);
        g.setColorAt(0, top);
        g.setColorAt(1, top.darker(f == Pressed ? 104 : 110));
        p.setPen(QPen(f == Hover || f == Pressed ? kBlue : QColor(170, 190, 215), f == Hover ? 2 : 1));
        p.setBrush(g);
        p.drawRoundedRect(card, 8, 8);
        QRectF icon(0, 0, 52, 52);
        // The icon's centre is 36 below the card's top, which is 1 below the frame's, so it spans
        // rows 11 to 63 and ends above the caption box, which starts at 70. Pressed moves it down
        // by 1.
        icon.moveCenter(QPointF(card.center().x(), card.top() + 36 + (f == Pressed ? 1 : 0)));
        if (f == Disabled)
            p.setOpacity(0.4);
        picture(p, icon);
        // Full opacity must return before the caption, which has its own grey for the disabled
        // state and would otherwise be faded as well.
        p.setOpacity(1);
        const QRect text(frame.left() + 4, frame.top() + 70, frame.width() - 8, 30);
        drawText(p, text, caption, fittingFont(caption, text.width(), 15),
                 f == Disabled ? QColor(140, 140, 140) : kDeepBlue);
    };
}

void drawBackground()
{
    // JPEG stores no transparency, so the image has none; it needs no clearing because the
    // gradient below covers every pixel.
    QImage image(665, 497, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 497);
    g.setColorAt(0, kDeepBlue);
    g.setColorAt(0.23, kBlue);
    g.setColorAt(0.5, kLightBlue.lighter(115));
    g.setColorAt(0.92, kBlue);
    g.setColorAt(1, kDeepBlue);
    p.fillRect(image.rect(), g);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 5; ++i) {
        p.setBrush(QColor(255, 255, 255, 14 + 4 * i));
        // Each ellipse lies further left and lower and is smaller and more opaque: from centre
        // (560, -120) with radii 260 and 190 to (400, -48) with 140 and 110. Their lowest points
        // fall between rows 62 and 70, so the sheen stays at the top.
        p.drawEllipse(QPointF(560 - 40 * i, -120 + 18 * i), 260 - 30 * i, 190 - 20 * i);
    }
    p.end();
    save(image, "background.jpg", 92);
}

void drawQuitBackground()
{
    QImage image(417, 283, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient bar(0, 0, 0, 30);
    bar.setColorAt(0, kBlue);
    bar.setColorAt(1, kDeepBlue);
    p.fillRect(QRect(0, 0, 417, 30), bar);
    // Gradient coordinates are those of the image, not of the filled rectangle, so the body's ramp
    // starts at 30 like its rectangle. Bar and body together cover all 283 rows.
    QLinearGradient body(0, 30, 0, 283);
    body.setColorAt(0, QColor(245, 250, 255));
    body.setColorAt(1, QColor(214, 230, 250));
    p.fillRect(QRect(0, 30, 417, 253), body);
    p.setPen(QPen(kDeepBlue, 2));
    p.setBrush(Qt::NoBrush);
    // A 2-pixel pen reaches one pixel to either side of its line, so this inset of 1 puts the
    // frame exactly on the image's border.
    p.drawRect(QRectF(1, 1, 415, 281));
    drawDisk(p, QRectF(28, 110, 84, 44), QColor(120, 130, 150));
    drawText(p, QRect(8, 4, 300, 22), QStringLiteral("数据恢复"), captionFont(14), Qt::white,
             Qt::AlignLeft | Qt::AlignVCenter);
    drawText(p, QRect(130, 88, 270, 32), QStringLiteral("没有找到您要的文件？"), captionFont(20),
             kDeepBlue, Qt::AlignLeft | Qt::AlignVCenter);
    // Lines break only at the line feeds in the text, as no word wrap is asked for; each line has
    // to fit 270 pixels at this fixed size.
    drawText(p, QRect(130, 124, 270, 80),
             QStringLiteral("试试深度恢复：按文件特征扫描\n整个分区，即使没有文件名，\n也能找回文档、图片和视频。"),
             captionFont(14, false), QColor(40, 60, 90), Qt::AlignLeft | Qt::AlignTop);
    drawText(p, QRect(20, 232, 380, 30),
             QStringLiteral("点击右上方按钮开始深度恢复，关闭本窗口返回。"), captionFont(12, false),
             QColor(90, 100, 120), Qt::AlignCenter);
    p.end();
    save(image, "drbackground.jpg", 92);
}

void drawLogo()
{
    QImage image(82, 82, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(30, 26), 60);
    g.setColorAt(0, kLightBlue);
    g.setColorAt(1, kDeepBlue);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(g);
    p.drawEllipse(QRectF(3, 3, 76, 76));
    drawDisk(p, QRectF(18, 42, 46, 22), QColor(200, 210, 225));
    drawReturnArrow(p, QRectF(26, 12, 30, 26), Qt::white);
    p.end();
    save(image, "logo.png");
}

void drawTitle()
{
    QImage image(240, 72, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The string and the width 236 appear twice, once to choose the size and once to draw; a
    // change must reach both.
    drawText(p, QRect(2, 4, 236, 42), QStringLiteral("数据恢复向导"), fittingFont(QStringLiteral("数据恢复向导"), 236, 36),
             Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
    drawText(p, QRect(4, 46, 232, 22), QStringLiteral("只读扫描 · 安全找回丢失的文件"), captionFont(13, false),
             QColor(225, 238, 255), Qt::AlignLeft | Qt::AlignVCenter);
    p.end();
    save(image, "title.png");
}

void drawHardDisk()
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawDisk(p, QRectF(4, 18, 56, 30), QColor(150, 160, 180));
    p.end();
    save(image, "harddisk.png");
}

void drawWindowButtons()
{
    saveSprite("max.png", 96, 16, windowButton([](QPainter &p, const QRectF &r) { p.drawRect(r); },
                                               QColor(255, 255, 255, 70)));
    saveSprite("min.png", 92, 16, windowButton([](QPainter &p, const QRectF &r) {
                   p.drawLine(QPointF(r.left(), r.bottom()), r.bottomRight());
               }, QColor(255, 255, 255, 70)));
    saveSprite("exit.png", 112, 16, windowButton([](QPainter &p, const QRectF &r) {
                   p.drawLine(r.topLeft(), r.bottomRight());
                   p.drawLine(r.topRight(), r.bottomLeft());
               }, QColor(220, 50, 40, 200)));
}

void drawCaptionButtons()
{
    const QColor orange(240, 130, 30);
    const QColor green(40, 160, 80);
    saveSprite("next.png", 391, 33, captionButton(QStringLiteral("下一步"), kBlue, 16));
    // As wide as Next: beside it, its caption is drawn at the same size.
    saveSprite("pre.png", 391, 33, captionButton(QStringLiteral("上一步"), kBlue, 16));
    saveSprite("stop.png", 392, 33, captionButton(QStringLiteral("停止扫描"), QColor(210, 60, 50), 16));
    saveSprite("search.png", 140, 21, captionButton(QStringLiteral("搜索"), kBlue, 13));
    saveSprite("path.png", 248, 26, captionButton(QStringLiteral("选择路径"), kBlue, 14));
    saveSprite("qq.png", 380, 29, captionButton(QStringLiteral("联系客服"), orange, 15));
    saveSprite("learn.png", 440, 40, captionButton(QStringLiteral("使用帮助"), green, 18));
    saveSprite("rate.png", 440, 40, captionButton(QStringLiteral("用户评价"), orange, 18));
    saveSprite("drbutton.png", 532, 31, captionButton(QStringLiteral("深度恢复"), orange, 16));
}

void drawModeButtons()
{
    const QColor paper(255, 255, 255);
    const QColor red(215, 60, 50);
    saveSprite("delete.png", 556, 109, modeButton(QStringLiteral("误删除文件"), [=](QPainter &p, const QRectF &r) {
                   drawDocument(p, r.adjusted(8, 2, -8, -2), paper);
                   // The pen is set again because drawDocument leaves its thin line pen on the
                   // painter.
                   p.setPen(QPen(red, 4, Qt::SolidLine, Qt::RoundCap));
                   p.drawLine(r.center() + QPointF(-10, -10), r.center() + QPointF(10, 10));
                   p.drawLine(r.center() + QPointF(10, -10), r.center() + QPointF(-10, 10));
               }));
    saveSprite("format.png", 556, 109, modeButton(QStringLiteral("误格式化"), [=](QPainter &p, const QRectF &r) {
                   drawDisk(p, r.adjusted(0, 14, 0, -14), QColor(150, 160, 180));
                   p.setPen(QPen(red, 3));
                   // drawDisk leaves the green lamp brush set; without NoBrush the ring would be
                   // filled and hide the disk.
                   p.setBrush(Qt::NoBrush);
                   p.drawEllipse(r.center(), 20, 20);
               }));
    saveSprite("uphone.png", 556, 109, modeButton(QStringLiteral("U盘/存储卡"), [=](QPainter &p, const QRectF &r) {
                   // The stick begins 14 below the top, where the plug (2 + 12) ends; the plug is
                   // 14 wide, with 5 to spare on each side of the 24-pixel stick.
                   const QRectF stick(r.center().x() - 12, r.top() + 14, 24, 36);
                   p.setPen(QPen(kDeepBlue, 1.5));
                   p.setBrush(kBlue);
                   p.drawRoundedRect(stick, 4, 4);
                   p.setBrush(QColor(200, 200, 210));
                   p.drawRect(QRectF(stick.left() + 5, r.top() + 2, 14, 12));
               }));
    saveSprite("recybin.png", 556, 109, modeButton(QStringLiteral("回收站清空"), [=](QPainter &p, const QRectF &r) {
                   const QRectF bin(r.left() + 12, r.top() + 12, r.width() - 24, r.height() - 14);
                   p.setPen(QPen(kDeepBlue, 1.5));
                   p.setBrush(QColor(170, 200, 235));
                   p.drawRoundedRect(bin, 3, 3);
                   p.drawRect(QRectF(bin.left() - 4, r.top() + 6, bin.width() + 8, 6));
                   for (int i = 1; i <= 3; ++i)
                       p.drawLine(QPointF(bin.left() + bin.width() * i / 4, bin.top() + 6),
                                  QPointF(bin.left() + bin.width() * i / 4, bin.bottom() - 6));
               }));
    saveSprite("part.png", 556, 109, modeButton(QStringLiteral("分区丢失"), [=](QPainter &p, const QRectF &r) {
                   p.setPen(QPen(kDeepBlue, 1.5));
                   p.setBrush(kBlue);
                   p.drawPie(r.adjusted(2, 2, -2, -2), 90 * 16, 270 * 16);
                   p.setBrush(QColor(250, 180, 60));
                   // The first pie leaves out the quarter from 0 to 90 degrees, the top right one.
                   // This one draws it in a rectangle of the same 48-pixel size moved 6 right and
                   // 6 up, so it looks pulled out.
                   p.drawPie(r.adjusted(8, -4, 4, -8), 0, 90 * 16);
               }));
    saveSprite("deep.png", 556, 109, modeButton(QStringLiteral("深度恢复"), [=](QPainter &p, const QRectF &r) {
                   drawDocument(p, r.adjusted(4, 2, -16, -10), paper);
                   p.setPen(QPen(kDeepBlue, 4, Qt::SolidLine, Qt::RoundCap));
                   // The fill is translucent, so the page drawn before stays visible through the
                   // lens.
                   p.setBrush(QColor(255, 255, 255, 120));
                   p.drawEllipse(QPointF(r.center().x() + 6, r.center().y() + 2), 13, 13);
                   p.drawLine(QPointF(r.center().x() + 16, r.center().y() + 12),
                              QPointF(r.right() - 2, r.bottom() - 2));
               }));
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QGuiApplication is built, which loads the platform plugin; with offscreen
    // the tool runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: draw_images <output folder> <CJK font file>\n");
        return 2;
    }
    gOutDir = QString::fromLocal8Bit(argv[1]);
    const QString fontFile = QString::fromLocal8Bit(argv[2]);
    const int id = QFontDatabase::addApplicationFont(fontFile);
    if (id < 0 || QFontDatabase::applicationFontFamilies(id).isEmpty()) {
        std::fprintf(stderr, "draw_images: cannot load the font %s\n", argv[2]);
        return 1;
    }
    gFamily = QFontDatabase::applicationFontFamilies(id).first();
    // Opened once more as a raw font for requireGlyphs; the size 16 does not affect which
    // characters it supports.
    gRawFont = QRawFont(fontFile, 16);
    if (!gRawFont.isValid()) {
        std::fprintf(stderr, "draw_images: cannot read the font %s\n", argv[2]);
        return 1;
    }
    if (!QDir().mkpath(gOutDir)) {
        std::fprintf(stderr, "draw_images: cannot make %s\n", argv[1]);
        return 1;
    }
    // The drawing functions rely on gFamily, gRawFont and gOutDir, so they come after the checks
    // above; among themselves their order is free.
    drawBackground();
    drawQuitBackground();
    drawLogo();
    drawTitle();
    drawHardDisk();
    drawWindowButtons();
    drawCaptionButtons();
    drawModeButtons();
    return gFailed ? 1 : 0;
}
