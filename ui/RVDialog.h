// The frameless dialog of the program's own windows: a title bar, a content
// widget and an optional bottom bar over a background picture. It moves
// by its title bar and, when resizable, resizes by its edges and switches
// to full screen. Escape never closes it.
#ifndef RV_DIALOG_H
#define RV_DIALOG_H

#include <QDialog>
#include <QPixmap>
#include <QRect>
#include <QString>

class QHBoxLayout;
class QTimer;
class QVBoxLayout;
class RVBottomBar;
class RVTitleBarBase;

// Put before every picture's file name: all pictures come from the
// embedded resources.
extern const QString imagePrefix;

class RVDialog : public QDialog
{
    Q_OBJECT

public:
    // Edge zones of the pointer, for resizing.
    enum Zone {
        NoZone = 0,
        LeftZone = 1,
        RightZone = 2,
        TopZone = 3,
        BottomZone = 4,
        TopLeftZone = 5,
        BottomLeftZone = 6,
        TopRightZone = 7,
        BottomRightZone = 8,
    };

    explicit RVDialog(QWidget *parent = nullptr);

    // Installs another title bar; the old one stays a hidden child.
    void setTitleBar(RVTitleBarBase *bar);
    // Shows w between the bars; the old content stays a hidden child.
    void setContentWidget(QWidget *w);
    void setResizable(bool on);
    void setTitleButtons(int mask);
    void setTitle(const QString &text);
    // fileName is a full resource path.
    void setBackground(const QString &fileName);
    void rebuildLayout();

public slots:
    void slot_maxrestore();
    void updateMouseStatus();
    void done(int val) override;

protected slots:
    void keyPressEvent(QKeyEvent *event) override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

    // The edge zone of a point in dialog coordinates.
    int zoneAt(int x, int y) const;
    // Moves the edges of zone to the global pointer position, never below
    // the minimum size.
    void resizeByZone(int gx, int gy, int zone);
    void setCursorForZone(int zone);

    RVTitleBarBase *titleBar = nullptr;
    RVBottomBar *bottomBar = nullptr;
    QWidget *contentWidget = nullptr;
    int borderWidth = 0;
    QPixmap background;
    bool resizable = true;
    bool leftPressed = false;
    int zone = NoZone;
    bool showBottomBar = true;
    QHBoxLayout *contentRow = nullptr;
    QVBoxLayout *mainLayout = nullptr;
    QTimer *mouseTimer = nullptr;

private:
    void connectTitleBar();
    void disconnectTitleBar();
};

#endif
