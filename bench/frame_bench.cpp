// One frame of the window as the GUI thread pays for it, headless: logic,
// drawing every panel and ImGui's Render into draw lists (the GL upload
// and the swap are the driver's), at 900 x 820 and maximised on full HD,
// with a full board, a pad selected and a dozen presets. per_Mpixel is the
// time per million pixels, to compare the sizes by.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/shared.hpp"
#include "ui/app.hpp"

namespace prismdeck {
namespace {

class HeadlessWindow final : public WindowSystem {
public:
    void show() override {}
    void hide() override {}
    void focus(std::uint32_t) override {}
    bool close_requested() const override { return false; }
    void cancel_close() override {}
    void request_repaint(std::chrono::milliseconds) override {}
    std::function<void()> repaint_handle() override { return [] {}; }
    void set_clipboard_text(const std::string&) override {}
    void quit() override {}
    UiFonts fonts() const override { return {}; }
    void need_glyphs(std::string_view) override {}
};

void frame(benchmark::State& state) {
    const float width = static_cast<float>(state.range(0));
    const float height = static_cast<float>(state.range(1));
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {width, height};
    io.DeltaTime = 1.0f / 60;
    for (int key = 0; key < ImGuiKey_COUNT; ++key)
        io.KeyMap[key] = key;  // as a backend maps them; keyboard navigation wants them
    unsigned char* pixels = nullptr;
    int atlas_width = 0, atlas_height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);

    std::string folder = (std::filesystem::temp_directory_path() / "prismdeck-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    Board board;
    for (int row = 0; row < GRID_SIZE; ++row)
        for (int col = 0; col < GRID_SIZE; ++col)
            board.set_pad(row, col, {{static_cast<std::uint8_t>(row * 32), static_cast<std::uint8_t>(col * 32), 90},
                                     row % 2 ? PadMode::toggle() : PadMode::radio(static_cast<std::uint8_t>(col))});
    std::vector<Preset> presets;
    for (int i = 0; i < 12; ++i)
        presets.emplace_back("Preset " + std::to_string(i), board);
    {
        auto hub = std::make_shared<Shared>(presets, std::string("Preset 0"), folder);
        HeadlessWindow window;
        App app(window, hub);
        app.selection.press({0, 0}, false);  // every column with all it shows
        for (auto _ : state) {
            ImGui::NewFrame();
            app.logic();
            app.ui();
            ImGui::Render();
            benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
        }
        // Seconds per million pixels drawn.
        state.counters["per_Mpixel"] = benchmark::Counter(state.iterations() * width * height / 1e6,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    ImGui::DestroyContext(context);
    std::filesystem::remove_all(folder);
}
BENCHMARK(frame)->Args({900, 820})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace prismdeck
