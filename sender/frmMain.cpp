/*
 * Hands the parent to QWidget, which then owns the form.
 */
#include "frmMain.h"

frmMain::frmMain(QWidget* parent) : QWidget(parent) {}
