#pragma once

// The pictures live in the library's resources, which a static library must register by
// hand before the first picture is loaded. Safe to call more than once.
void LoadAssets();
