/*
 * A bare QWidget form, a top-level window when given no parent.
 */
#pragma once

#include <QWidget>

class frmMain : public QWidget {
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
};
