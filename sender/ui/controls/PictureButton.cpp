/*
 * Keeps the two source pictures of a push button and rebuilds its single icon from both whenever
 * either changes, so the setters may be called in either order.
 */
#include "ui/controls/PictureButton.h"

PictureButton::PictureButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent)
{
    setIconSize(QSize(16, 16));
}

void PictureButton::setPicture(const QIcon& picture)
{
    m_picture = picture;
    rebuildIcon();
}

void PictureButton::setDisabledPicture(const QIcon& picture)
{
    m_disabledPicture = picture;
    rebuildIcon();
}

void PictureButton::rebuildIcon()
{
    QIcon icon;
    // Both resolutions, so the button stays sharp on high-DPI screens.
    for (const QSize size : {QSize(16, 16), QSize(32, 32)}) {
        // Asking at ratio 1.0 makes the sizes device pixels, whatever the screen's scaling.
        if (!m_picture.isNull())
            icon.addPixmap(m_picture.pixmap(size, 1.0), QIcon::Normal);
        if (!m_disabledPicture.isNull())
            icon.addPixmap(m_disabledPicture.pixmap(size, 1.0), QIcon::Disabled);
    }
    setIcon(icon);
}
