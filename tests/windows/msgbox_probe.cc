// Test tool, Windows only: waits for the helper's message box (a dialog titled
// "Quillmere helper"), and prints what a person would see in it as one JSON object:
// the title, the texts of its controls, and the colour that dominates its icon
// ("red" for the error icon, "blue" for the information icon). It does not close the
// box; the test does that as a person would, with a key press.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring windowText(HWND w) {
  int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(w, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

// The colour that most pixels of the control's rectangle on the screen have, among
// clearly red and clearly blue ones.
std::string dominantColour(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  HDC screen = GetDC(nullptr);
  int red = 0, blue = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      COLORREF c = GetPixel(screen, x, y);
      int R = GetRValue(c), G = GetGValue(c), B = GetBValue(c);
      if (R > 150 && G < 110 && B < 110) ++red;
      if (B > 150 && R < 110) ++blue;
    }
  }
  ReleaseDC(nullptr, screen);
  if (red == 0 && blue == 0) return "none";
  return red > blue ? "red" : "blue";
}

struct control {
  std::string cls;
  std::string text;
  std::string icon;
};

BOOL CALLBACK collect(HWND w, LPARAM param) {
  auto* controls = reinterpret_cast<std::vector<control>*>(param);
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  control c{narrow(cls), narrow(windowText(w)), ""};
  LONG style = GetWindowLongW(w, GWL_STYLE);
  if (c.cls == "Static" && (style & SS_TYPEMASK) == SS_ICON) c.icon = dominantColour(w);
  controls->push_back(c);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* title = argc > 1 ? argv[1] : L"Quillmere helper";
  HWND box = nullptr;
  for (int i = 0; i < 600 && box == nullptr; ++i) {
    box = FindWindowW(L"#32770", title);
    if (box == nullptr) Sleep(100);
  }
  if (box == nullptr) {
    std::puts("{\"found\": false}");
    return 1;
  }
  Sleep(1000);  // let it paint before its pixels are read
  std::vector<control> controls;
  EnumChildWindows(box, collect, reinterpret_cast<LPARAM>(&controls));
  std::string out =
      "{\"found\": true, \"title\": " + jsonString(narrow(windowText(box))) + ", \"controls\": [";
  for (size_t i = 0; i < controls.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"class\": " + jsonString(controls[i].cls) +
           ", \"text\": " + jsonString(controls[i].text) +
           ", \"icon\": " + jsonString(controls[i].icon) + "}";
  }
  out += "]}";
  std::puts(out.c_str());
  return 0;
}
