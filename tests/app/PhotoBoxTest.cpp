// The photo box: a picture at its own size from the top-left corner, cut at
// the box's edges, with the window's background around a smaller one.
#include <QImage>

#include "app/Controls.h"
#include "reading/RgbImage.h"
#include "tests/app/AppSupport.h"

namespace cardreader::test {
namespace {

// Left half red, right half blue, so a stretched or centred picture shows.
RgbImage Halves(int width, int height) {
    RgbImage picture{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            picture.rgb.insert(picture.rgb.end(), {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255)});
        }
    return picture;
}

class PhotoBox : public WindowFixture {
protected:
    QImage Drawn() {
        window.show();
        return ui.photo->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    QRgb Background() const { return window.palette().color(QPalette::Window).rgb(); }
};

TEST_F(PhotoBox, ASmallerPictureSitsInTheTopLeftCornerOnTheBackground) {
    window.ShowPicture(Halves(20, 30));
    const QImage drawn = Drawn();
    ASSERT_EQ(drawn.size(), ui.photo->size());
    EXPECT_EQ(drawn.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(drawn.pixel(9, 29), qRgb(255, 0, 0));
    EXPECT_EQ(drawn.pixel(10, 0), qRgb(0, 0, 255));
    EXPECT_EQ(drawn.pixel(19, 29), qRgb(0, 0, 255));
    EXPECT_EQ(drawn.pixel(20, 0), Background());
    EXPECT_EQ(drawn.pixel(0, 30), Background());
    EXPECT_EQ(drawn.pixel(drawn.width() - 1, drawn.height() - 1), Background());
    EXPECT_TRUE(ui.photo->isVisible());
}

TEST_F(PhotoBox, ALargerPictureIsCutAtTheEdgesNotShrunk) {
    const int width = 2 * ui.photo->width() + 40;
    window.ShowPicture(Halves(width, ui.photo->height() + 50));
    const QImage drawn = Drawn();
    ASSERT_EQ(drawn.size(), ui.photo->size());
    // The red half is wider than the box: a shrunk picture would show blue.
    EXPECT_EQ(drawn.pixel(drawn.width() - 1, drawn.height() - 1), qRgb(255, 0, 0));
    EXPECT_EQ(drawn.pixel(0, 0), qRgb(255, 0, 0));
}

TEST_F(PhotoBox, ANewPictureReplacesTheOldAndABrokenOneShowsNothing) {
    window.ShowPicture(Halves(20, 30));
    window.ShowPicture(Halves(4, 4));
    EXPECT_EQ(ui.photo->Picture().size(), QSize(4, 4));
    EXPECT_EQ(Drawn().pixel(10, 10), Background());

    RgbImage truncated = Halves(20, 30);
    truncated.rgb.resize(100);
    window.ShowPicture(truncated);
    EXPECT_TRUE(ui.photo->Picture().isNull());
    EXPECT_EQ(Drawn().pixel(0, 0), Background());
}

// Shows a picture on the first read only, as a decoder that fails on the
// next card would leave things.
class FirstReadOnly : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView& view) override {
        if (runs++ == 0) view.ShowPicture(Halves(20, 30));
        return {};
    }
    int runs = 0;
};

// The next holder's texts must never stand beside the last holder's face.
TEST(PhotoBoxBetweenReads, ACardWithoutAPictureLeavesTheBoxEmpty) {
    FakeReader reader(CardBlock::Sample());
    FirstReadOnly photo;
    ReaderSession session(reader, &photo, [](std::chrono::milliseconds) {});
    app::MainWindow window(session);
    const WindowControls ui(window);
    window.show();
    const QRgb background = window.palette().color(QPalette::Window).rgb();

    window.ReadCard();
    ASSERT_EQ(ui.photo->grab().toImage().pixel(0, 0), qRgb(255, 0, 0));

    window.ReadCard();
    const QImage drawn = ui.photo->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) ASSERT_EQ(drawn.pixel(x, y), background) << x << "," << y;
    EXPECT_EQ(ui.nameEdit->text(), QStringLiteral("张三"));
}

}  // namespace
}  // namespace cardreader::test
