package server

import (
	"errors"
	"testing"
)

func TestServeAfterClose(t *testing.T) {
	s := New(nil)
	if err := s.Close(); err != nil {
		t.Fatalf("close: %v", err)
	}
	if err := s.Serve(":0"); !errors.Is(err, ErrClosed) {
		t.Fatalf("serve after close: got %v, want ErrClosed", err)
	}
}
