#pragma once

#include <QPlainTextEdit>
#include <functional>

// The multi-line message box. Its text is read the way the user sees it: a line break is
// CR LF and a non-breaking space stays one. Every typed key first goes to a key handler,
// which may discard it by setting the key code to 0.
class MessageTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit MessageTextEdit(QWidget* parent = nullptr);

    QString text() const;
    void setKeyPressHandler(std::function<void(int& keyCode)> handler);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    std::function<void(int&)> m_keyPressHandler;
};
