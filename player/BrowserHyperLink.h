#pragma once
// A text control that looks and acts like a web link: link colour, visited colour once opened,
// the highlight colour while the mouse is over it, a hand cursor and the address as tooltip.
// A click opens the URL with the desktop's handler; when that fails it beeps and shows a warning
// (string 280). FileHyperlink opens a file or folder instead and shows nothing on failure.
#include <functional>
#include <string>

#include <QColor>
#include <QLabel>

class BrowserHyperLink : public QLabel {
public:
    explicit BrowserHyperLink(QWidget* parent = nullptr);
    void SetURL(const std::string& url);
    std::string GetURL() const { return m_url; }
    bool IsVisited() const { return m_visited; }
    bool IsHovering() const { return m_hovering; }
    // The colour the text is drawn in now.
    QColor CurrentColour() const;
    // What a click does (tests call it too).
    virtual void Open();

    // Tests answer the opening instead of the desktop (true: it opened).
    static void SetOpenerForTest(std::function<bool(const std::string&)> opener);

protected:
    bool OpenTarget(const std::string& target);
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    std::string m_url;
    bool m_visited = false;
    bool m_hovering = false;
    QColor m_link{0, 0, 238};
    QColor m_visitedColour{85, 26, 139};
};

class FileHyperlink : public BrowserHyperLink {
public:
    using BrowserHyperLink::BrowserHyperLink;
    void SetPath(const std::string& path) { m_path = path; }
    void Open() override;

private:
    std::string m_path;
};
