#pragma once

#include <QIcon>
#include <QPushButton>

// A push button with a picture, and a separate picture shown while it is disabled
// (instead of the greyed copy Qt would make), so a disabled button can still show a logo.
class PictureButton : public QPushButton {
    Q_OBJECT
public:
    explicit PictureButton(const QString& caption, QWidget* parent = nullptr);

    QIcon picture() const { return m_picture; }
    QIcon disabledPicture() const { return m_disabledPicture; }
    void setPicture(const QIcon& picture);
    void setDisabledPicture(const QIcon& picture);

    // The picture the button shows right now: the disabled one while disabled.
    QIcon shownPicture() const { return isEnabled() ? m_picture : m_disabledPicture; }

private:
    void rebuildIcon();

    QIcon m_picture;
    QIcon m_disabledPicture;
};
