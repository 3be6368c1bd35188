#pragma once
// The owner-painted text of the video window's information and on-screen display windows:
// green on black by default, optionally transparent, sized to its text.
#include <QColor>
#include <QWidget>

class CInfoStatic : public QWidget {
public:
    explicit CInfoStatic(QWidget* parent = nullptr);
    void SetText(const QString& text);
    QString Text() const { return m_text; }
    void SetColours(QColor text, QColor back) { m_textColour = text, m_backColour = back, update(); }
    void SetTransparent(bool on) { m_transparent = on, update(); }
    void SetAlignment(Qt::Alignment a) { m_alignment = a, update(); }
    // A sibling this window is kept above: after each paint it is put below this one.
    void SetKeepAbove(QWidget* window) { m_keepAbove = window; }

    // Width of the widest line and the height of the lines ("\r\n" or "\n" separated).
    QSize GetTextSize() const;
    // Size becomes (text width + 8, text height); position unchanged.
    void FitToText();
    // 0 top left, 2 top right, 6 bottom left, 8 bottom right of the parent; other positions
    // give a 0 by 0 size at (0, 0).
    void PlaceInParent(QWidget* parent, int position);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_textColour{0, 255, 0};
    QColor m_backColour{0, 0, 0};
    bool m_transparent = false;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignTop;
    QWidget* m_keepAbove = nullptr;
};
