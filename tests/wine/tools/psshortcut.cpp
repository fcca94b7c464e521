// psshortcut: stands in for powershell.exe when a program creates a shortcut
// with a script run through -Command, and carries the script out with the
// system's WScript.Shell object, the same object the script would use.
//
//   psshortcut.exe -NoProfile -ExecutionPolicy Bypass -Command SCRIPT
//
// Only this exact script shape is accepted (LF line ends, the first line
// empty, each <lit> a single-quoted PowerShell string):
//
//   $WshShell = New-Object -ComObject WScript.Shell
//   $Shortcut = $WshShell.CreateShortcut(<lit>)
//   $Shortcut.TargetPath = <lit>
//   $Shortcut.Arguments = <lit>
//   $Shortcut.WorkingDirectory = <lit>
//   $Shortcut.IconLocation = <lit>
//   $Shortcut.Description = <lit>
//   $Shortcut.Save()
//
// Exit 0 after saving (logs {"psshortcut_saved": path} to STANDIN_LOG),
// 2 when the command line or script deviates, 3 when WScript.Shell fails;
// both failures log {"psshortcut_error": reason}.
#include "jsonl.h"

#include <windows.h>
#include <ole2.h>

#include <stdio.h>
#include <wchar.h>
#include <string>

static std::wstring hex(HRESULT hr)
{
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lx", (unsigned long)hr);
    return text;
}

static void log_line(const std::string &line)
{
    bool present;
    std::wstring log = env_var(L"STANDIN_LOG", &present);
    if (present && !log.empty())
        append_line(log, line);
}

static int fail(int code, const std::wstring &reason)
{
    fwprintf(stderr, L"psshortcut: %ls\n", reason.c_str());
    log_line("{\"psshortcut_error\":" + json_str(reason) + "}");
    return code;
}

// PowerShell takes the straight quote and four typographic ones as
// single quotes, interchangeably.
static bool is_quote(wchar_t c)
{
    return c == L'\'' || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B;
}

struct Parser {
    const std::wstring &s;
    size_t pos;
    std::wstring error;

    bool expect(const wchar_t *text)
    {
        size_t n = wcslen(text);
        if (s.compare(pos, n, text) == 0) {
            pos += n;
            return true;
        }
        error = L"expected \"" + std::wstring(text) + L"\" at offset " + std::to_wstring(pos);
        return false;
    }

    // A single-quoted literal: two quotes in a row stand for the second one,
    // a lone quote ends it, nothing else is special.
    bool literal(std::wstring *out)
    {
        if (pos >= s.size() || !is_quote(s[pos])) {
            error = L"expected a quoted string at offset " + std::to_wstring(pos);
            return false;
        }
        size_t open = pos++;
        out->clear();
        while (pos < s.size()) {
            wchar_t c = s[pos++];
            if (!is_quote(c)) {
                *out += c;
            } else if (pos < s.size() && is_quote(s[pos])) {
                *out += s[pos++];
            } else {
                return true;
            }
        }
        error = L"string opened at offset " + std::to_wstring(open) + L" is not closed";
        return false;
    }
};

static const wchar_t *const property_names[] = {L"TargetPath", L"Arguments", L"WorkingDirectory",
                                                L"IconLocation", L"Description"};

static HRESULT invoke(IDispatch *object, const wchar_t *name, WORD flags, VARIANT *arg,
                      VARIANT *result)
{
    DISPID id;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {arg, nullptr, arg ? 1u : 0u, 0};
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                          nullptr);
}

static HRESULT save_shortcut(const std::wstring &path, const std::wstring (&values)[5],
                             std::wstring *step)
{
    CLSID clsid;
    IDispatch *shell = nullptr, *shortcut = nullptr;
    *step = L"CLSIDFromProgID(WScript.Shell)";
    HRESULT hr = CLSIDFromProgID(L"WScript.Shell", &clsid);
    if (SUCCEEDED(hr)) {
        *step = L"CoCreateInstance(WScript.Shell)";
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                              IID_IDispatch, (void **)&shell);
    }
    if (SUCCEEDED(hr)) {
        *step = L"CreateShortcut";
        VARIANT arg, result;
        VariantInit(&result);
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(path.c_str());
        hr = invoke(shell, L"CreateShortcut", DISPATCH_METHOD, &arg, &result);
        SysFreeString(arg.bstrVal);
        if (SUCCEEDED(hr) && result.vt == VT_DISPATCH && result.pdispVal) {
            shortcut = result.pdispVal;
        } else {
            VariantClear(&result);
            if (SUCCEEDED(hr))
                hr = E_UNEXPECTED;
        }
    }
    for (int i = 0; i < 5 && SUCCEEDED(hr); ++i) {
        *step = property_names[i];
        VARIANT arg;
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(values[i].c_str());
        hr = invoke(shortcut, property_names[i], DISPATCH_PROPERTYPUT, &arg, nullptr);
        SysFreeString(arg.bstrVal);
    }
    if (SUCCEEDED(hr)) {
        *step = L"Save";
        hr = invoke(shortcut, L"Save", DISPATCH_METHOD, nullptr, nullptr);
    }
    if (shortcut)
        shortcut->Release();
    if (shell)
        shell->Release();
    return hr;
}

int wmain(int argc, wchar_t **argv)
{
    const wchar_t *const options[] = {L"-NoProfile", L"-ExecutionPolicy", L"Bypass", L"-Command"};
    if (argc != 6)
        return fail(2, L"expected 5 arguments, got " + std::to_wstring(argc - 1));
    for (int i = 0; i < 4; ++i)
        if (wcscmp(argv[i + 1], options[i]) != 0)
            return fail(2, L"argument " + std::to_wstring(i + 1) + L" is \"" + argv[i + 1] +
                               L"\", expected \"" + options[i] + L"\"");

    std::wstring script = argv[5], path, values[5];
    Parser p = {script, 0, L""};
    bool ok = p.expect(L"\n$WshShell = New-Object -ComObject WScript.Shell\n"
                       L"$Shortcut = $WshShell.CreateShortcut(") &&
              p.literal(&path) && p.expect(L")\n");
    for (int i = 0; ok && i < 5; ++i)
        ok = p.expect((L"$Shortcut." + std::wstring(property_names[i]) + L" = ").c_str()) &&
             p.literal(&values[i]) && p.expect(L"\n");
    ok = ok && p.expect(L"$Shortcut.Save()\n");
    if (ok && p.pos != script.size())
        ok = false, p.error = L"unexpected text at offset " + std::to_wstring(p.pos);
    if (!ok)
        return fail(2, L"script rejected: " + p.error);

    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr))
        return fail(3, L"CoInitialize failed, hr=" + hex(hr));
    std::wstring step;
    hr = save_shortcut(path, values, &step);
    CoUninitialize();
    if (FAILED(hr)) {
        // Windows takes an icon location without ",index"; Wine does not.
        bool no_index = step == L"IconLocation" && values[3].find(L',') == std::wstring::npos;
        return fail(3, step + L" failed, hr=" + hex(hr) +
                           (no_index ? L" (Wine wants \"path,index\")" : L""));
    }
    log_line("{\"psshortcut_saved\":" + json_str(path) + "}");
    return 0;
}
