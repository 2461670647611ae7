#pragma once

#include <QLineEdit>
#include <functional>

// A one-line field with a fixed mask: '#' stands for one digit, every other character is
// shown as it is. Empty positions show '_'. Pasted or dropped text goes through a filter
// that turns it into the digits to type, so a number copied in any usual form fits the mask.
class MaskedEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit MaskedEdit(const QString& mask, QWidget* parent = nullptr);

    // The digits typed so far, in order, without the mask's characters or empty positions.
    QString digits() const;
    // True when every position of the mask holds a digit.
    bool isComplete() const;
    int firstEmptyPosition() const;

    void setPasteFilter(std::function<QString(const QString&)> filter);
    void pasteText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void moveToFirstEmptyIfBeyond();

    QString m_mask;
    QList<int> m_slots; // indexes of the '#' positions
    std::function<QString(const QString&)> m_pasteFilter;
};
