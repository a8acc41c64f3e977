#include "menu/labels.h"

namespace lorvane::menu {

// "\u200c" is the zero-width non-joiner inside Persian words; "…" is U+2026.
const Labels LABELS_EN = {
    "About Lorvane",                        // 0 about
    "Settings…",                            // 1 settings
    "Check for Updates…",                   // 2 check-updates
    "Language",                             // 3 Language submenu
    "Log Out",                              // 4 log-out
    "File",                                 // 5 File submenu
    "Search",                               // 6 search
    "Downloads",                            // 7 downloads
    "DJ",                                   // 8 dj
    "Add Music Folder…",                    // 9 add-folder
    "Edit",                                 // 10 Edit submenu
    "View",                                 // 11 View submenu
    "Actual Size",                          // 12 zoom-reset
    "Zoom In",                              // 13 zoom-in
    "Zoom Out",                             // 14 zoom-out
    "Go Back",                              // 15 back
    "Go Forward",                           // 16 forward
    "Playback",                             // 17 Playback submenu
    "Play / Pause",                         // 18 play
    "Next",                                 // 19 next
    "Previous",                             // 20 previous
    "Seek Forward",                         // 21 seek-forward
    "Seek Backward",                        // 22 seek-backward
    "Shuffle",                              // 23 shuffle
    "Repeat",                               // 24 repeat
    "Volume Up",                            // 25 volume-up
    "Volume Down",                          // 26 volume-down
    "Mute",                                 // 27 mute
    "Window",                               // 28 Window submenu
    "Help",                                 // 29 Help submenu
    "Lorvane Website",                      // 30 website
    "Contact Support",                      // 31 support
    "Hide Lorvane",                         // 32 hide the window
    "Show All",                             // 33 show the window
    "Quit",                                 // 34 quit
};

const Labels LABELS_FA = {
    "درباره لوروان",
    "تنظیمات…",
    "بررسی به\u200cروزرسانی…",
    "زبان",
    "خروج از حساب",
    "فایل",
    "جستجو",
    "دانلودها",
    "دی\u200cجی",
    "افزودن پوشه موسیقی…",
    "ویرایش",
    "نما",
    "اندازه واقعی",
    "بزرگ\u200cنمایی",
    "کوچک\u200cنمایی",
    "برگشت",
    "جلو",
    "پخش",
    "پخش / توقف",
    "بعدی",
    "قبلی",
    "جلو بردن",
    "عقب بردن",
    "شافل",
    "تکرار",
    "افزایش صدا",
    "کاهش صدا",
    "بی\u200cصدا",
    "پنجره",
    "راهنما",
    "وبسایت لوروان",
    "تماس با پشتیبانی",
    "پنهان کردن لوروان",
    "نمایش همه",
    "خروج از لوروان",
};

}  // namespace lorvane::menu
