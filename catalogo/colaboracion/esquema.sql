-- Plantilla: colaboracion (Colaboración, tablero de tareas)
-- Versión: 1
-- Origen: el tablero de colaboración de la plataforma hospedada anterior
-- (tareas por organización con comentarios y donativos); aquí es del usuario.
-- Fechas en milisegundos desde la época Unix.

CREATE TABLE IF NOT EXISTS colaboracion_tareas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  titulo TEXT NOT NULL CHECK (trim(titulo) <> ''),
  descripcion TEXT NOT NULL DEFAULT '',
  estado TEXT NOT NULL DEFAULT 'nuevo'
    CHECK (estado IN ('nuevo', 'por hacer', 'en proceso', 'hecho')),
  autor TEXT NOT NULL DEFAULT '',
  donativo REAL NOT NULL DEFAULT 0 CHECK (typeof(donativo) = 'real' AND donativo >= 0),
  archivos TEXT NOT NULL DEFAULT '[]'
    CHECK (CASE WHEN json_valid(archivos) THEN json_type(archivos) = 'array' ELSE 0 END),
  fecha INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  actualizada INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS colaboracion_tareas_estado_idx ON colaboracion_tareas (estado);

CREATE TABLE IF NOT EXISTS colaboracion_comentarios (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_tarea INTEGER NOT NULL REFERENCES colaboracion_tareas (id) ON DELETE CASCADE,
  autor TEXT NOT NULL DEFAULT '',
  comentario TEXT NOT NULL CHECK (trim(comentario) <> ''),
  archivos TEXT NOT NULL DEFAULT '[]'
    CHECK (CASE WHEN json_valid(archivos) THEN json_type(archivos) = 'array' ELSE 0 END),
  fecha INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS colaboracion_comentarios_tarea_idx
  ON colaboracion_comentarios (id_tarea, fecha);

-- Un comentario nuevo sube su tarea en el tablero.
CREATE TRIGGER IF NOT EXISTS colaboracion_comentario_actualiza_tarea
AFTER INSERT ON colaboracion_comentarios
BEGIN
  UPDATE colaboracion_tareas SET actualizada = NEW.fecha WHERE id = NEW.id_tarea;
END;
