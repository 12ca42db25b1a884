INSERT INTO consultorio_pacientes (nombre, telefono, correo, fecha_nacimiento, alergias,
                                   enfermedades, medicamentos, contacto_emergencia,
                                   telefono_emergencia, observaciones, alta, actualizado)
VALUES (
  trim(:nombre),
  COALESCE(trim(:telefono), ''),
  COALESCE(trim(:correo), ''),
  NULLIF(trim(:fecha_nacimiento), ''),
  COALESCE(:alergias, ''),
  COALESCE(:enfermedades, ''),
  COALESCE(:medicamentos, ''),
  COALESCE(trim(:contacto_emergencia), ''),
  COALESCE(trim(:telefono_emergencia), ''),
  COALESCE(:observaciones, ''),
  datetime('now', 'localtime'),
  datetime('now', 'localtime')
)
RETURNING id, nombre;
