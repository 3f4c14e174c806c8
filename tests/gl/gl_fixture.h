// A fresh software GL on a small framebuffer for each test, and helpers to
// place primitives on exact pixel positions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gl/fb_tiny.h"
#include "gl/tiny.h"

namespace oc {

class GlTest : public ::testing::Test {
 protected:
  void SetUp() override { use_framebuffer(8, 8); }
  void TearDown() override {
    framebuffer_destroy(fb_);
    fb_tiny_reset();
  }

  void use_framebuffer(int width, int height) {
    if (fb_) framebuffer_destroy(fb_);
    fb_tiny_reset();
    fb_ = framebuffer_new(width, height);
    ASSERT_NE(fb_, nullptr);
  }

  // The clip point (w = 1) that the full-frame viewport puts on screen
  // position (x, y).
  Vec4 at(double x, double y, double z = 0) const {
    return {(x - fb_->width / 2.) / (fb_->width / 2.), (y - fb_->height / 2.) / (fb_->height / 2.),
            z, 1};
  }

  // (Reading the pixels applies any pending clear.)
  const unsigned char* pixel(int j, int i) const {
    return framebuffer_image(fb_) + 4 * (j + i * fb_->width);
  }
  double depth(int j, int i) const {
    framebuffer_image(fb_);
    return fb_->zbuffer[j + i * fb_->width];
  }
  bool drawn(int j, int i) const { return depth(j, i) != tiny_far; }

  // The drawn pixels as rows of '#' and '.', top row first.
  std::string mask() const {
    std::string s;
    for (int i = fb_->height - 1; i >= 0; i--) {
      for (int j = 0; j < fb_->width; j++) s += drawn(j, i) ? '#' : '.';
      s += '\n';
    }
    return s;
  }

  int count_drawn() const {
    int n = 0;
    for (int i = 0; i < fb_->height; i++)
      for (int j = 0; j < fb_->width; j++) n += drawn(j, i);
    return n;
  }

  Framebuffer* fb_ = nullptr;
};

}  // namespace oc
