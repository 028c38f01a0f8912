// The program's image button: a push button painted from a sprite of four
// frames side by side (normal, hover, pressed, disabled).
#ifndef RV_PUSH_BUTTON_H
#define RV_PUSH_BUTTON_H

#include <QCursor>
#include <QPixmap>
#include <QPushButton>

class RVPushButton : public QPushButton
{
    Q_OBJECT

public:
    enum State { Normal = 0, Hover = 1, Pressed = 2, Disabled = 3 };

    explicit RVPushButton(QWidget *parent = nullptr);

    // Cuts sprite into its four frames (width / 4 each, integer division)
    // and makes one frame the minimum size.
    void setPixmap(const QPixmap &sprite);

    // Shadow QWidget's slots so that the disabled frame follows the state.
    void setEnabled(bool on);
    void setDisabled(bool off);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

    int state = Normal;
    QPixmap normalPixmap;
    QPixmap hoverPixmap;
    QPixmap pressedPixmap;
    QPixmap disabledPixmap;
    QCursor savedCursor;

private:
    void setState(int newState);
};

#endif
