package server

import "fmt"

const (
	DefaultPort = 8080
	MaxConn     = 64
)

type Server struct {
	Port int
}

type Handler interface {
	Serve() error
}

type ID = string

type Count int

type List[T any] struct {
	items []T
}

func (s *Server) Run() error {
	fmt.Println("running", s.Port)
	go func() {
		s.loop()
	}()
	return nil
}

func (l *List[T]) Len() int { return len(l.items) }

func New(port int) *Server {
	return &Server{Port: port}
}
